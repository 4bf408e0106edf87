// A page that is not built yet: its heading only.
import { useTranslation } from "@/frame/i18n";

export function PagePlaceholder({ title }: { title: string }) {
  const { t } = useTranslation();
  return <h1 className="page-placeholder">{t(title)}</h1>;
}
