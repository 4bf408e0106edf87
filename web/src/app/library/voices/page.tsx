// Cloned voices: a placeholder for now.
import { PagePlaceholder } from "@/app/PagePlaceholder";

export default function VoicesPage() {
  return <PagePlaceholder title="voice_my_voices" />;
}
