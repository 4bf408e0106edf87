// Bookshelf: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function LibraryPage() {
  return <PagePlaceholder title="nav_my_library" />;
}
