// Book upload page: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function ImportUploadPage() {
  return <PagePlaceholder title="web_import_drop_files" />;
}
