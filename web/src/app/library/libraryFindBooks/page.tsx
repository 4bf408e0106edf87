// Book search in online stores: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function LibraryFindBooksPage() {
  return <PagePlaceholder title="nav_find_books" />;
}
