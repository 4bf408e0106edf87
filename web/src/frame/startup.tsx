// The start-up sequence of the entry module.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { isDesktopShell } from "@/bridge";
import { installLogForwarder, logger } from "@/log";
import { loadApiSession } from "@/services/apiSession";
import { serviceRegion, type ServiceRegion } from "@/services/serviceRegion";
import { configureServiceRegion } from "@/tts";
import { AppRoot } from "./AppRoot";
import { AppErrorBoundary } from "./ErrorBoundary";
import { FatalErrorScreen } from "./FatalErrorScreen";
import { installLinkInterception } from "./navigation/linkInterception";
import { preloadRoute } from "./navigation/RoutedPage";
import { runStartupStep } from "./startupStep";
import "./i18n";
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
  }
  const element = doc.getElementById("root");
  if (!element) throw new Error(ROOT_MISSING);
  const root = createRoot(element);
  preloadRoute(doc.location?.pathname ?? "/");
  const resolveRegion = options.resolveRegion ?? (() => serviceRegion.getRegion());
  let region: ServiceRegion;
  try {
    region = await runStartupStep("region.resolve", resolveRegion);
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
  root.render(
    <StrictMode>
      <AppErrorBoundary>
        <AppRoot region={region} />
      </AppErrorBoundary>
    </StrictMode>,
  );
  return root;
}
