// The start-up sequence of the entry module.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { isDesktopShell } from "@/bridge";
import { installLogForwarder, logger } from "@/log";
import { loadApiSession } from "@/services/apiSession";
import { serviceRegion, type ServiceRegion } from "@/services/serviceRegion";
import { configureServiceRegion } from "@/tts/serviceRegion";
import { AppRoot } from "./AppRoot";
import { AppErrorBoundary } from "./ErrorBoundary";
import { FatalErrorScreen } from "./FatalErrorScreen";
import { prefetchWindowState } from "./WindowChrome";
import { installLinkInterception } from "./navigation/linkInterception";
import { replaceToLibrary } from "./navigation/navigate";
import { preloadRoute } from "./navigation/RoutedPage";
import { isHomePath } from "./navigation/routes";
import { runStartupStep } from "./startupStep";
import { textsLoaded } from "./i18n";
import "./frame.css";

export const ROOT_MISSING = "Application root element is missing.";

export interface StartOptions {
  doc?: Document;
  resolveRegion?: () => Promise<ServiceRegion>;
}

export async function startApplication(options: StartOptions = {}): Promise<Root> {
  const doc = options.doc ?? document;
  installLogForwarder();
  logger.info("app.startup.frontend_started");
  installLinkInterception(doc);
  // Loaded ahead of the first service request; only the shell has one to give.
  if (isDesktopShell()) {
    loadApiSession().catch((error: unknown) => logger.error("app.api-session.initialize.failed", { error }));
    prefetchWindowState();
  }
  const element = doc.getElementById("root");
  if (!element) throw new Error(ROOT_MISSING);
  const root = createRoot(element);
  // "/" (and any unknown path, such as the shell's "/index.html") only moves on to the library:
  // the application's first render goes there at once instead of showing "/" first.
  const path = () => doc.location?.pathname ?? "/";
  const toLibrary = isHomePath(path());
  preloadRoute(path());
  const resolveRegion = options.resolveRegion ?? (() => serviceRegion.getRegion());
  // The start-up language's texts are read beside the region: the first render shows them.
  const texts = textsLoaded();
  let region: ServiceRegion;
  try {
    region = await runStartupStep("region.resolve", resolveRegion);
    await texts;
  } catch (error) {
    logger.error("app.region.initialize.failed", { error });
    root.render(
      <StrictMode>
        <FatalErrorScreen />
      </StrictMode>,
    );
    return root;
  }
  configureServiceRegion(region);
  // Unless the location has moved on meanwhile: a start-up never takes the user back.
  if (toLibrary && isHomePath(path())) replaceToLibrary();
  root.render(
    <StrictMode>
      <AppErrorBoundary>
        <AppRoot region={region} />
      </AppErrorBoundary>
    </StrictMode>,
  );
  return root;
}
