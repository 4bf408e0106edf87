// Desktop sign-in page: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function AuthPage() {
  return <PagePlaceholder title="desktop_auth_title" />;
}
