// Account and settings: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function ProfilesPage() {
  return <PagePlaceholder title="nav_settings" />;
}
