// Sharing: the share entry for the library and the reader header, and the host that renders the
// disclaimer, the panel and the link. Importing this module offers sharing in the library; the
// reader page fills its header's entry itself.
import { registerShareEntry } from "@/app/library/actions/shareEntry";
import { openShare } from "./shareStore";

registerShareEntry(openShare);

export { ShareHost } from "./SharePanel";
export { openShare, closeShare, useShareStore, NO_SHARE_DUTY_TIP } from "./shareStore";
