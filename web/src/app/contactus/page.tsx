// The contact page: the support address as a mail link. The shell hands a mailto: click to the
// system's mail program; the view itself stays on this page.
import { useEffect } from "react";
import { brand } from "@/frame/brand";
import { useTranslation } from "@/frame/i18n";
import { navigate } from "@/frame/navigation/navigate";
import "./contactus.css";

export default function ContactUsPage() {
  const { t } = useTranslation();
  useEffect(() => {
    document.title = t("common_app_title");
  }, [t]);
  return (
    <main className="contact-page">
      <button
        type="button"
        className="contact-logo"
        onClick={() => navigate("/library")}
        aria-label={brand.name}
      >
        <img src={brand.logo} alt="" width={64} height={64} />
      </button>
      <h1>{t("contact_title")}</h1>
      <p>{t("contact_desc1")}</p>
      <p>{t("contact_desc2")}</p>
      {brand.contactEmail ? (
        <a className="contact-email" href={`mailto:${brand.contactEmail}`}>
          {brand.contactEmail}
        </a>
      ) : null}
    </main>
  );
}
