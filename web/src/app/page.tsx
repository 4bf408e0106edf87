// HomePage (route "/"): replaces the location with "/library" at once.
import { useEffect } from "react";
import { replaceToLibrary } from "@/frame/navigation/navigate";

export default function HomePage() {
  useEffect(() => {
    replaceToLibrary();
  }, []);
  return null;
}
