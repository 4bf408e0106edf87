// Contact page: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function ContactUsPage() {
  return <PagePlaceholder title="contact_title" />;
}
