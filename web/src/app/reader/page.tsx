// Reader page: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function ReaderPage() {
  return <PagePlaceholder title="reader_book" />;
}
