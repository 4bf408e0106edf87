// One short sentence per locale that a voice speaks when it is chosen, with the locale's display
// name and the key of its language name. A bare language code is widened to its locale first.
import { widenLocale } from "./shape";

export interface VoiceHintText {
  locale: string;
  displayName: string;
  key: string;
  text: string;
}

const row = (locale: string, displayName: string, key: string, text: string): VoiceHintText => ({
  locale,
  displayName,
  key,
  text,
});

export const VOICE_HINTS: readonly VoiceHintText[] = [
  row("zh-CN", "中文（简体）", "lang_zh_cn", "你好，很高兴为你朗读接下来的内容"),
  row("zh-TW", "中文（繁體）", "lang_zh_tw", "你好，很高興為你朗讀接下來的內容"),
  row("zh-HK", "粵語", "lang_cantonese", "你好，好高興為你讀出接落嚟嘅內容"),
  row("en-US", "English (US)", "lang_english", "Hello, it's my pleasure to read you the following"),
  row("en-GB", "English (UK)", "lang_english", "Hello, it's my pleasure to read you the following"),
  row("en-AU", "English (Australia)", "lang_english", "Hello, it's my pleasure to read you the following"),
  row("en-IN", "English (India)", "lang_english", "Hello, it's my pleasure to read you the following"),
  row("ja-JP", "日本語", "lang_japanese", "こんにちは、これから喜んで読み上げます"),
  row("ko-KR", "한국어", "lang_korean", "안녕하세요, 다음 내용을 기꺼이 읽어 드리겠습니다"),
  row("fr-FR", "Français", "lang_french", "Bonjour, c'est un plaisir de vous lire la suite"),
  row("fr-CA", "Français (Canada)", "lang_french", "Bonjour, c'est un plaisir de vous lire la suite"),
  row("de-DE", "Deutsch", "lang_german", "Hallo, es ist mir eine Freude, Ihnen Folgendes vorzulesen"),
  row("es-ES", "Español", "lang_spanish", "Hola, es un placer leerte lo que sigue"),
  row("es-MX", "Español (México)", "lang_spanish", "Hola, es un placer leerte lo que sigue"),
  row("it-IT", "Italiano", "lang_italian", "Ciao, è un piacere leggerti quanto segue"),
  row("pt-BR", "Português (Brasil)", "lang_portuguese", "Olá, é um prazer ler para você o que vem a seguir"),
  row("pt-PT", "Português (Portugal)", "lang_portuguese", "Olá, é um prazer ler-lhe o que se segue"),
  row("ru-RU", "Русский", "lang_russian", "Здравствуйте, я с радостью прочитаю вам следующее"),
  row("ar-SA", "العربية", "lang_arabic", "مرحبًا، يسعدني أن أقرأ لك ما يلي"),
  row("hi-IN", "हिन्दी", "lang_hindi", "नमस्ते, आगे की सामग्री आपको पढ़कर सुनाना मेरे लिए खुशी की बात है"),
  row("th-TH", "ภาษาไทย", "lang_thai", "สวัสดี ยินดีที่จะอ่านเนื้อหาต่อไปนี้ให้คุณฟัง"),
  row("vi-VN", "Tiếng Việt", "lang_vietnamese", "Xin chào, rất vui được đọc cho bạn nội dung tiếp theo"),
  row("id-ID", "Bahasa Indonesia", "lang_indonesian", "Halo, dengan senang hati saya bacakan isi berikut"),
  row("ms-MY", "Bahasa Melayu", "lang_malay", "Helo, saya gembira membacakan kandungan berikut untuk anda"),
  row("fil-PH", "Filipino", "lang_filipino", "Kumusta, ikinagagalak kong basahin sa iyo ang susunod"),
  row("nl-NL", "Nederlands", "lang_dutch", "Hallo, het is mij een genoegen u het volgende voor te lezen"),
  row("pl-PL", "Polski", "lang_polish", "Dzień dobry, z przyjemnością przeczytam ci dalszą część"),
  row("tr-TR", "Türkçe", "lang_turkish", "Merhaba, devamını size okumaktan memnuniyet duyarım"),
  row("sv-SE", "Svenska", "lang_swedish", "Hej, det är ett nöje att läsa följande för dig"),
  row("da-DK", "Dansk", "lang_danish", "Hej, det er mig en fornøjelse at læse det følgende for dig"),
  row("nb-NO", "Norsk", "lang_norwegian", "Hei, det er en glede å lese det følgende for deg"),
  row("fi-FI", "Suomi", "lang_finnish", "Hei, luen sinulle mielelläni seuraavan"),
  row("cs-CZ", "Čeština", "lang_czech", "Dobrý den, rád vám přečtu následující text"),
  row("sk-SK", "Slovenčina", "lang_slovak", "Dobrý deň, rád vám prečítam nasledujúci text"),
  row("hu-HU", "Magyar", "lang_hungarian", "Helló, örömmel felolvasom önnek a következőket"),
  row("ro-RO", "Română", "lang_romanian", "Bună, îmi face plăcere să vă citesc ce urmează"),
  row("bg-BG", "Български", "lang_bulgarian", "Здравейте, с удоволствие ще ви прочета следващото"),
  row("el-GR", "Ελληνικά", "lang_greek", "Γεια σας, με χαρά θα σας διαβάσω τα παρακάτω"),
  row("uk-UA", "Українська", "lang_ukrainian", "Вітаю, із задоволенням прочитаю вам подальше"),
  row("he-IL", "עברית", "lang_hebrew", "שלום, אשמח להקריא לך את ההמשך"),
  row("hr-HR", "Hrvatski", "lang_croatian", "Pozdrav, sa zadovoljstvom ću vam pročitati sljedeće"),
  row("sl-SI", "Slovenščina", "lang_slovenian", "Pozdravljeni, z veseljem vam preberem nadaljevanje"),
  row("ca-ES", "Català", "lang_catalan", "Hola, és un plaer llegir-te el que segueix"),
  row("ta-IN", "தமிழ்", "lang_tamil", "வணக்கம், தொடர்ந்து வருவதை உங்களுக்கு வாசிப்பதில் மகிழ்ச்சி"),
  row("te-IN", "తెలుగు", "lang_telugu", "నమస్కారం, తరువాతి భాగాన్ని మీకు చదివి వినిపించడం నాకు ఆనందం"),
  row("kn-IN", "ಕನ್ನಡ", "lang_kannada", "ನಮಸ್ಕಾರ, ಮುಂದಿನ ಭಾಗವನ್ನು ನಿಮಗೆ ಓದಿ ಹೇಳಲು ಸಂತೋಷವಾಗುತ್ತದೆ"),
  row("bn-IN", "বাংলা", "lang_bengali", "নমস্কার, পরের অংশটি আপনাকে পড়ে শোনাতে পেরে আমি আনন্দিত"),
  row("ml-IN", "മലയാളം", "", "നമസ്കാരം, തുടർന്നുള്ള ഭാഗം നിങ്ങൾക്ക് വായിച്ചുതരുന്നതിൽ സന്തോഷം"),
  row("mr-IN", "मराठी", "", "नमस्कार, पुढील मजकूर तुम्हाला वाचून दाखवताना मला आनंद होत आहे"),
  row("gu-IN", "ગુજરાતી", "", "નમસ્તે, આગળની સામગ્રી તમને વાંચી સંભળાવતા મને આનંદ થાય છે"),
  row("ur-PK", "اردو", "", "السلام علیکم، آگے کا مواد آپ کو پڑھ کر سنانا میرے لیے خوشی کی بات ہے"),
  row("fa-IR", "فارسی", "", "سلام، خوشحالم که ادامه را برایتان بخوانم"),
  row("sr-RS", "Српски", "", "Здраво, са задовољством ћу вам прочитати наставак"),
];

const byLocale = new Map(VOICE_HINTS.map((hint) => [hint.locale.toLowerCase(), hint]));

/** The hint of a locale or bare language code; then the first of the same language; else none. */
export function hintFor(lang: string | undefined): VoiceHintText | undefined {
  const locale = widenLocale(lang).replace(/_/g, "-").toLowerCase();
  const exact = byLocale.get(locale);
  if (exact) return exact;
  const primary = locale.split("-")[0];
  return VOICE_HINTS.find((hint) => hint.locale.toLowerCase().split("-")[0] === primary);
}
