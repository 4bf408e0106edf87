// Reading-font upload page: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function FontUploadPage() {
  return <PagePlaceholder title="reader_font_title" />;
}
