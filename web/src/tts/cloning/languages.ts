// The languages a reference voice is recorded in, each with its name and a paragraph to read
// aloud while recording (traditional Chinese has none).
export interface RecordingLanguage {
  locale: string;
  name: string;
  welcome: string;
}

export const RECORDING_LANGUAGES: readonly RecordingLanguage[] = [
  {
    locale: "zh-CN",
    name: "简体中文",
    welcome:
      "欢迎来到我的书房。今天阳光很好，我泡了一杯茶，翻开一本喜欢的小说，慢慢地读给你听。希望这段声音能陪你度过一个安静而美好的下午。",
  },
  { locale: "zh-TW", name: "繁體中文", welcome: "" },
  {
    locale: "en-US",
    name: "English",
    welcome:
      "Welcome to my reading room. The sun is warm today, so I made a cup of tea and opened a favourite novel to read aloud to you. I hope this voice keeps you company through a calm and pleasant afternoon.",
  },
  {
    locale: "ar-SA",
    name: "العربية",
    welcome:
      "مرحبًا بك في غرفة القراءة الخاصة بي. الشمس دافئة اليوم، فأعددت كوبًا من الشاي وفتحت روايتي المفضلة لأقرأها لك بصوت عالٍ. أتمنى أن يرافقك هذا الصوت في ظهيرة هادئة وجميلة.",
  },
  {
    locale: "es-ES",
    name: "Español",
    welcome:
      "Bienvenido a mi rincón de lectura. Hoy el sol calienta, así que me preparé una taza de té y abrí mi novela favorita para leértela en voz alta. Espero que esta voz te acompañe durante una tarde tranquila y agradable.",
  },
  {
    locale: "pt-BR",
    name: "Português",
    welcome:
      "Bem-vindo ao meu cantinho de leitura. O sol está gostoso hoje, então preparei uma xícara de chá e abri meu romance favorito para ler em voz alta para você. Espero que esta voz faça companhia em uma tarde calma e agradável.",
  },
  {
    locale: "de-DE",
    name: "Deutsch",
    welcome:
      "Willkommen in meinem Lesezimmer. Die Sonne scheint heute warm, also habe ich mir eine Tasse Tee gemacht und meinen Lieblingsroman aufgeschlagen, um ihn dir vorzulesen. Ich hoffe, diese Stimme begleitet dich durch einen ruhigen und schönen Nachmittag.",
  },
  {
    locale: "fr-FR",
    name: "Français",
    welcome:
      "Bienvenue dans mon coin lecture. Le soleil est doux aujourd'hui, alors je me suis préparé une tasse de thé et j'ai ouvert mon roman préféré pour te le lire à voix haute. J'espère que cette voix t'accompagnera pendant un après-midi calme et agréable.",
  },
  {
    locale: "ru-RU",
    name: "Русский",
    welcome:
      "Добро пожаловать в мою читальню. Сегодня тёплое солнце, поэтому я заварил чашку чая и открыл любимый роман, чтобы почитать его тебе вслух. Надеюсь, этот голос составит тебе компанию в спокойный и приятный день.",
  },
  {
    locale: "it-IT",
    name: "Italiano",
    welcome:
      "Benvenuto nel mio angolo di lettura. Oggi il sole è caldo, così mi sono preparato una tazza di tè e ho aperto il mio romanzo preferito per leggertelo ad alta voce. Spero che questa voce ti faccia compagnia in un pomeriggio tranquillo e piacevole.",
  },
  {
    locale: "ko-KR",
    name: "한국어",
    welcome:
      "제 독서방에 오신 것을 환영합니다. 오늘은 햇살이 따뜻해서 차 한 잔을 준비하고 좋아하는 소설을 펼쳐 소리 내어 읽어 드리려고 합니다. 이 목소리가 조용하고 편안한 오후를 함께하길 바랍니다.",
  },
  {
    locale: "ja-JP",
    name: "日本語",
    welcome:
      "私の読書部屋へようこそ。今日は日差しが暖かいので、お茶をいれて、お気に入りの小説を開き、声に出して読んでみます。この声が、静かで心地よい午後のお供になりますように。",
  },
  {
    locale: "ms-MY",
    name: "Bahasa Melayu",
    welcome:
      "Selamat datang ke sudut bacaan saya. Matahari hangat hari ini, jadi saya menyediakan secawan teh dan membuka novel kegemaran saya untuk dibacakan kepada anda. Semoga suara ini menemani anda sepanjang petang yang tenang dan menyenangkan.",
  },
  {
    locale: "th-TH",
    name: "ภาษาไทย",
    welcome:
      "ยินดีต้อนรับสู่มุมอ่านหนังสือของฉัน วันนี้แดดอบอุ่น ฉันจึงชงชาหนึ่งถ้วยและเปิดนิยายเล่มโปรดเพื่ออ่านออกเสียงให้คุณฟัง หวังว่าเสียงนี้จะอยู่เป็นเพื่อนคุณตลอดบ่ายที่สงบและแสนสบาย",
  },
  {
    locale: "hu-HU",
    name: "Magyar",
    welcome:
      "Üdvözöllek az olvasósarkomban. Ma kellemesen süt a nap, ezért főztem egy csésze teát, és kinyitottam a kedvenc regényemet, hogy felolvassak belőle neked. Remélem, ez a hang elkísér egy nyugodt és kellemes délutánon át.",
  },
  {
    locale: "hi-IN",
    name: "हिन्दी",
    welcome:
      "मेरे पढ़ने के कोने में आपका स्वागत है। आज धूप सुहानी है, इसलिए मैंने एक कप चाय बनाई और अपना पसंदीदा उपन्यास खोला ताकि उसे आपको ज़ोर से पढ़कर सुना सकूँ। आशा है यह आवाज़ एक शांत और सुखद दोपहर में आपका साथ देगी।",
  },
  {
    locale: "fil-PH",
    name: "Filipino",
    welcome:
      "Maligayang pagdating sa aking sulok ng pagbabasa. Mainit ang araw ngayon, kaya nagtimpla ako ng isang tasang tsaa at binuksan ang paborito kong nobela para basahin nang malakas para sa iyo. Sana samahan ka ng boses na ito sa isang payapa at masayang hapon.",
  },
  {
    locale: "vi-VN",
    name: "Tiếng Việt",
    welcome:
      "Chào mừng bạn đến với góc đọc sách của tôi. Hôm nay nắng thật ấm, nên tôi pha một tách trà và mở cuốn tiểu thuyết yêu thích để đọc to cho bạn nghe. Mong rằng giọng nói này sẽ đồng hành cùng bạn trong một buổi chiều yên bình và dễ chịu.",
  },
  {
    locale: "pl-PL",
    name: "Polski",
    welcome:
      "Witaj w moim kąciku do czytania. Dziś słońce przyjemnie grzeje, więc zaparzyłem filiżankę herbaty i otworzyłem ulubioną powieść, aby przeczytać ci ją na głos. Mam nadzieję, że ten głos dotrzyma ci towarzystwa w spokojne i miłe popołudnie.",
  },
  {
    locale: "da-DK",
    name: "Dansk",
    welcome:
      "Velkommen til mit læsehjørne. Solen varmer i dag, så jeg har lavet en kop te og slået min yndlingsroman op for at læse højt for dig. Jeg håber, at denne stemme holder dig med selskab gennem en rolig og hyggelig eftermiddag.",
  },
  {
    locale: "cs-CZ",
    name: "Čeština",
    welcome:
      "Vítej v mém čtenářském koutku. Dnes příjemně hřeje slunce, a tak jsem si uvařil šálek čaje a otevřel svůj oblíbený román, abych ti z něj předčítal nahlas. Doufám, že ti tento hlas bude dělat společnost během klidného a příjemného odpoledne.",
  },
  {
    locale: "bg-BG",
    name: "Български",
    welcome:
      "Добре дошли в моя кът за четене. Днес слънцето грее топло, затова си направих чаша чай и отворих любимия си роман, за да ви го прочета на глас. Надявам се този глас да ви прави компания в един спокоен и приятен следобед.",
  },
];

/**
 * The language a recording starts in, from the edited voice's language or the interface's:
 * "CN" is zh-CN, "en" en-US, "_" reads as "-"; another value takes the first listed locale of
 * its primary language, else en-US.
 */
export function initialRecordingLanguage(value: string | undefined): string {
  const wanted = (value ?? "").replace(/_/g, "-");
  const alias: Record<string, string> = { CN: "zh-CN", en: "en-US" };
  const exact = alias[wanted] ?? wanted;
  const locales = RECORDING_LANGUAGES.map((l) => l.locale);
  const same = locales.find((l) => l.toLowerCase() === exact.toLowerCase());
  if (same) return same;
  const primary = exact.split("-")[0]!.toLowerCase();
  return (primary && locales.find((l) => l.split("-")[0]!.toLowerCase() === primary)) || "en-US";
}
