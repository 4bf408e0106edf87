// The traced command wrapper: the sign-in, storage and update commands are
// recorded as started, succeeded or failed under one fresh operation id.
import { flushLogs } from "../log/forwarder";
import { logger } from "../log/logger";
import { errorCode, invokeNative, isPassThroughArgs, type InvokeOptions, type NativeArgs } from "./native";

/** Command name to logging group; every other command passes through untraced. */
export const TRACED_COMMANDS: Readonly<Record<string, string>> = Object.freeze({
  initialize_storage: "app",
  ensure_desktop_guest: "auth",
  get_auth_state: "auth",
  get_webview_request_context: "auth",
  start_desktop_auth: "auth",
  logout_account: "auth",
  check_update: "update",
  download_update: "update",
  prepare_for_update: "update",
  install_update: "update",
});

/** The recorded code of a failure that carries no text code of its own. */
export const NATIVE_COMMAND_FAILED = "NATIVE_COMMAND_FAILED";

/** Commands before which the log forwarder is flushed (the process may end after them). */
const FLUSH_FIRST = new Set(["install_update", "prepare_for_update"]);

function newOperationId(): string {
  return crypto.randomUUID();
}

/**
 * The traced form of `invokeNative`: for a command of the logging table (with an object or no
 * argument) it records "<group>.<command>" started, then succeeded with `elapsedMs` or failed
 * with `errorCode` ("NATIVE_COMMAND_FAILED" without a text code), calling the command with the
 * caller's arguments plus a fresh `operationId`; the error is rethrown unchanged.
 */
export async function invokeCommand<T = unknown>(
  command: string,
  args?: NativeArgs | null,
  options?: InvokeOptions,
): Promise<T> {
  const group = Object.prototype.hasOwnProperty.call(TRACED_COMMANDS, command)
    ? TRACED_COMMANDS[command]
    : undefined;
  if (group === undefined || isPassThroughArgs(args)) return invokeNative<T>(command, args, options);
  const event = `${group}.${command}`;
  const operationId = newOperationId();
  const startedAt = Date.now();
  logger.info(event, { operationId, status: "started" });
  if (FLUSH_FIRST.has(command)) {
    try {
      await flushLogs();
    } catch {
      // A failed flush does not stop the command.
    }
  }
  try {
    const result = await invokeNative<T>(
      command,
      { ...(args as Record<string, unknown> | null | undefined), operationId },
      options,
    );
    logger.info(event, { operationId, status: "succeeded", elapsedMs: Math.round(Date.now() - startedAt) });
    return result;
  } catch (error) {
    logger.error(event, {
      operationId,
      status: "failed",
      errorCode: errorCode(error) ?? NATIVE_COMMAND_FAILED,
      elapsedMs: Math.round(Date.now() - startedAt),
    });
    throw error;
  }
}
