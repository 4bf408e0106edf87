// HomePage (route "/", also every unknown path): replaces the location with "/library" at once,
// unless the location has moved on to another page while this one was loading; a start-up
// never takes the user back from where they already went.
import { useEffect } from "react";
import { replaceToLibrary } from "@/frame/navigation/navigate";
import { isHomePath } from "@/frame/navigation/routes";

export default function HomePage() {
  useEffect(() => {
    if (isHomePath(window.location.pathname)) replaceToLibrary();
  }, []);
  return null;
}
