// Shared-books landing page: a placeholder for now. The code is the
// URL-decoded segment after "/s/", or null when it does not decode.
import { PagePlaceholder } from "@/app/PagePlaceholder";
import { useShareCode } from "@/frame/navigation/hooks";

export default function SharePage() {
  const code = useShareCode();
  return (
    <div className="share-page" data-share-code={code ?? ""}>
      <PagePlaceholder title="common_share" />
    </div>
  );
}
