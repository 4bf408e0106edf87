// The page logger and the log forwarder.
export { logger, setLogSink, consoleSink, type Logger, type LogMetadata, type LogSink } from "./logger";
export { redactText, sanitizeValue, isSensitiveKey } from "./redact";
export {
  installLogForwarder,
  flushLogs,
  logForwarderStatus,
  isRefusedForGood,
  LOG_FLUSH_TIMEOUT,
  LOG_TRANSPORT_FAILED,
  DIAGNOSTIC_FLUSH_EVENT,
  type LogForwarderStatus,
} from "./forwarder";
export { isUuid, type LogEntry, type LogLevel, type LogThreshold } from "./entry";
