// Service access and the HTTP layer: the API session and request contexts of the shell, the
// authenticated and routed fetches, the HTTP client with its envelope rules, the event bus, the
// runtime configuration, the region and telemetry readers, exception reports, the network probe,
// the event-stream client, book sources and the share calls.
export { loadApiSession, assertApiSession, type ApiSession } from "./apiSession";
export { requestContext, type WebviewRequestContext } from "./requestContext";
export { resolveQuorvelServicePath, isQuorvelServiceRequest, SERVICE_PATH_PREFIXES } from "./servicePath";
export { authenticatedFetch, desktopApiFetch, STRIPPED_REQUEST_HEADERS } from "./authenticatedFetch";
export { routedFetch } from "./routedFetch";
export {
  httpClient,
  createHttpClient,
  wasShown,
  type Envelope,
  type HttpClient,
  type RequestConfig,
} from "./httpClient";
export { eventBus, createEventBus, BUS_EVENTS, type EventBus, type GlobalMessage } from "./eventBus";
export { packageDescription, runtimeConfig, apiBase } from "./config";
export { serviceRegion, type ServiceRegion } from "./serviceRegion";
export { telemetryDevice, type TelemetryDevice } from "./telemetryDevice";
export { reportBusinessException, normalizeError, BUSINESS_EXCEPTION_TYPES } from "./businessException";
export { networkInfo, probeNetwork, probeNetworkReport } from "./network";
export { PlatformEventSource, SseParser, type SseMessage } from "./eventSource";
export { bookSourceUrl, openBookSource } from "./bookSource";
export { fetchBookBrief, type BookBrief } from "./bookBrief";
export { shareApi } from "./share";
export {
  fetchServiceConfigs,
  refreshServiceConfigs,
  onServiceConfigs,
  SYS_CONFIG_KEY,
} from "./serviceConfigs";
export {
  getAppService,
  getGuestAppService,
  setAppServiceMaker,
  type AppServiceLike,
} from "./appServiceFactory";
export { setInterfaceLanguageSource } from "./language";
export * from "./errors";
