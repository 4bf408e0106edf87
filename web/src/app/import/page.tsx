// Book upload page: sends books from this computer into another client's paired session.
import { BOOK_UPLOAD } from "@/app/pairedUpload/config";
import { PairedUploadPage } from "@/app/pairedUpload/PairedUploadPage";

export default function ImportUploadPage() {
  return <PairedUploadPage config={BOOK_UPLOAD} />;
}
