// Online book detail: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function LibraryDetailPage() {
  return <PagePlaceholder title="nav_find_books" />;
}
