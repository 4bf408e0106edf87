// The application root, rendered once: the brand effect, the icon-font script and
// the provider stack, the updater's provider outermost.
import { Suspense, lazy, useEffect, type ReactNode } from "react";
import { installLogForwarder, flushLogs } from "@/log";
import { AuthProvider, isLogoutPending, registerLogoutCleanup, useAuth } from "@/services/auth";
import { refreshProjection } from "@/store";
import { protectImport } from "@/store/import/protection";
import { SyncProvider } from "@/store/sync";
import type { ServiceRegion } from "@/services/serviceRegion";
import { brand, brandRewrite } from "./brand";
import { ComponentLibraryWrapper } from "./ComponentLibraryWrapper";
import { AfterPaint } from "./deferred";
import { EnvProvider } from "./env";
import { AccountFiles } from "./AccountFiles";
import { IconSizeProvider } from "./iconSize";
import { useCommittedRoute } from "./navigation/committedRoute";
import { usePathname } from "./navigation/hooks";
import { RoutedPage, RouteObserver } from "./navigation/RoutedPage";
import { RouteLoadingOverlay } from "./RouteLoadingOverlay";
import { runStartupStep } from "./startupStep";
import { ThemeContextProvider } from "./theme";
import { WebLogProvider } from "./weblog";
import { DesktopUpdateProvider, DesktopUpdateViews } from "./update";
import { WindowChrome } from "./WindowChrome";

export const ICON_FONT_SCRIPT = "/iconfont/iconfont.js";

// The document title, the web-app title and the page icon follow the brand.
export function applyBrand(doc: Document = document): void {
  doc.title = brandRewrite(doc.title);
  let title = doc.querySelector<HTMLMetaElement>('meta[name="apple-mobile-web-app-title"]');
  if (!title) {
    title = doc.createElement("meta");
    title.name = "apple-mobile-web-app-title";
    doc.head.appendChild(title);
  }
  title.content = brand.name;
  let icon = doc.querySelector<HTMLLinkElement>('link[rel="icon"]');
  if (!icon) {
    icon = doc.createElement("link");
    icon.rel = "icon";
    doc.head.appendChild(icon);
  }
  icon.setAttribute("href", brand.favicon);
}

export function loadIconFont(doc: Document = document): void {
  const present = Array.from(doc.scripts).some((script) => script.getAttribute("src") === ICON_FONT_SCRIPT);
  if (present) return;
  const script = doc.createElement("script");
  script.async = true;
  script.src = ICON_FONT_SCRIPT;
  script.onerror = () => console.error("failed to load the icon font script");
  doc.head.appendChild(script);
}

// Console-log storage lifetime: starts the desktop log forwarder (a no-op once installed) and
// flushes it when the application unmounts.
function ConsoleLogStorage({ children }: { children?: ReactNode }) {
  useEffect(() => {
    try {
      installLogForwarder();
    } catch (error) {
      console.error("failed to start console log storage", error);
    }
    return () => {
      flushLogs().catch((error: unknown) => console.error("failed to stop console log storage", error));
    };
  }, []);
  return <>{children}</>;
}

function BrandEffect() {
  const pathname = usePathname();
  useEffect(() => {
    applyBrand();
  }, [pathname]);
  useEffect(() => {
    loadIconFont();
  }, []);
  return null;
}

// The podcast layer (its tracker, toasts and player) belongs to no first page: its module loads
// once the first route has been committed and painted.
const PodcastLayer = lazy(() =>
  import("@/ai/podcast/PodcastLayer").then((module) => ({ default: module.PodcastLayer })),
);

function DeferredPodcastLayer() {
  const committedRoute = useCommittedRoute();
  return (
    <AfterPaint when={committedRoute !== null}>
      <PodcastLayer />
    </AfterPaint>
  );
}

// Library sync under the sign-in state: a new user or a change between guest and account starts
// the provider afresh.
function LibrarySync({ children }: { children?: ReactNode }) {
  const { user, isGuest } = useAuth();
  const identity = `${String(user?.userId ?? "")}:${isGuest ? "guest" : "account"}`;
  return (
    <SyncProvider
      identity={identity}
      isLogoutPending={isLogoutPending}
      registerLogoutCleanup={registerLogoutCleanup}
      refreshProjection={refreshProjection}
      protect={protectImport}
    >
      {children}
    </SyncProvider>
  );
}

// Outside files and imports for the account the sign-in summary names.
function SignedInFiles({ children }: { children?: ReactNode }) {
  const { desktopSummary, user } = useAuth();
  return (
    <AccountFiles accountId={desktopSummary?.accountId} userId={user?.userId}>
      {children}
    </AccountFiles>
  );
}

export function AppRoot({ region }: { region: ServiceRegion }) {
  return (
    <DesktopUpdateProvider>
      <ConsoleLogStorage>
        <BrandEffect />
        <EnvProvider region={region}>
          <WebLogProvider>
            <AuthProvider step={runStartupStep}>
              <LibrarySync>
                <ThemeContextProvider>
                  <IconSizeProvider>
                    <Suspense fallback={null}>
                      <ComponentLibraryWrapper>
                        <SignedInFiles>
                          <WindowChrome>
                            <RoutedPage />
                          </WindowChrome>
                          <DesktopUpdateViews />
                          <DeferredPodcastLayer />
                        </SignedInFiles>
                      </ComponentLibraryWrapper>
                    </Suspense>
                    <Suspense fallback={null}>
                      <RouteObserver />
                      <RouteLoadingOverlay />
                    </Suspense>
                  </IconSizeProvider>
                </ThemeContextProvider>
              </LibrarySync>
            </AuthProvider>
          </WebLogProvider>
        </EnvProvider>
      </ConsoleLogStorage>
    </DesktopUpdateProvider>
  );
}
