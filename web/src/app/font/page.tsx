// Reading-font upload page: sends font files from this computer into another client's paired session.
import { FONT_UPLOAD } from "@/app/pairedUpload/config";
import { PairedUploadPage } from "@/app/pairedUpload/PairedUploadPage";

export default function FontUploadPage() {
  return <PairedUploadPage config={FONT_UPLOAD} />;
}
