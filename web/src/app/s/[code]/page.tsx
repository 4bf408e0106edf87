// Shared-books landing page (route "/s/[code]"). The wrapper names the code it was given: the
// URL-decoded segment after "/s/", or none when it does not decode.
import { ShareLanding } from "@/app/share/ShareLanding";
import { useShareCode } from "@/frame/navigation/hooks";

export default function SharePage() {
  const code = useShareCode();
  return (
    <div className="share-page" data-share-code={code ?? ""}>
      <ShareLanding />
    </div>
  );
}
