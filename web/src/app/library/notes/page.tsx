// Notes of all books: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function NotesPage() {
  return <PagePlaceholder title="reader_note_list" />;
}
