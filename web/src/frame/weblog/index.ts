// Usage events: the provider and hook pages use, the action table and our analytics client.
export {
  WebLogProvider,
  useWebLog,
  WEB_LOG_OUTSIDE_PROVIDER,
  type WebLogValue,
  type DynamicAction,
} from "./WebLogProvider";
export { ACTION_NAMES, ACTION_TABLE, SHOW_EVENTS, lookupAction, eventIdOf, showEventOf } from "./actions";
export {
  buildUsageEvent,
  createAnalyticsSender,
  isSilentHost,
  ANALYTICS_ENDPOINT,
  type UsageEvent,
} from "./events";
