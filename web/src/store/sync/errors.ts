// The one error value of the sync engine: a fixed `code`, whether a later attempt may succeed and
// whether the request may have reached the service (then its effect may already exist).

export const SYNC_CODES = {
  network: "SYNC_NETWORK",
  auth: "SYNC_AUTH",
  http: "SYNC_HTTP",
  response: "SYNC_RESPONSE",
  dependency: "SYNC_DEPENDENCY",
  protocol: "SYNC_PROTOCOL",
  clock: "SYNC_CLOCK",
  pull: "SYNC_PULL",
  sessionChanged: "API_SESSION_CHANGED",
  reauth: "AUTH_REAUTH_REQUIRED",
} as const;

export const SYNC_MESSAGES = {
  incomplete: "请求未完成",
  signInAgain: "请重新登录",
  invalidResponse: "服务端返回无效数据",
  rejected: "服务端拒绝了此修改",
  accountSwitched: "账号已切换",
  waitShelf: "等待书架记录创建",
  waitEntity: "等待关联实体创建",
  noProtocol: "缺少同步协议",
  clock: "无法校准阅读时间",
  fileServiceNotReady: "文件服务尚未就绪",
  interrupted: "上次请求中断，需要核实服务端结果",
  unverified: "上次请求可能已送达，未能核实；请确认后继续",
  unfinished: "同步未完成",
  pullFailed: "拉取失败，已保留本地数据",
  sessionUnavailable: "Sync session is unavailable",
  ownershipChanged: "Task ownership changed",
} as const;

export const httpFailed = (status: number) => `请求失败 (${status})`;

export interface SyncErrorOptions {
  code?: string;
  retryable?: boolean;
  uncertain?: boolean;
  status?: number;
}

export class SyncError extends Error {
  readonly code: string;
  readonly retryable: boolean;
  readonly uncertain: boolean;
  readonly status?: number;

  constructor(message: string, options: SyncErrorOptions = {}) {
    super(message);
    this.name = "SyncError";
    this.code = options.code ?? SYNC_CODES.network;
    this.retryable = options.retryable ?? true;
    this.uncertain = options.uncertain ?? false;
    if (options.status !== undefined) this.status = options.status;
  }
}

export const sessionChangedError = () =>
  new SyncError(SYNC_MESSAGES.accountSwitched, { code: SYNC_CODES.sessionChanged, retryable: false });

export function errorCode(error: unknown): string | undefined {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : undefined;
}

const NOT_RETRYABLE_STATUSES = new Set([400, 401, 403, 404]);

/** Any thrown value as a `SyncError`: a status the service will repeat is not worth retrying. */
export function asSyncError(error: unknown): SyncError {
  if (error instanceof SyncError) return error;
  const message = error instanceof Error && error.message ? error.message : SYNC_MESSAGES.unfinished;
  const status = (error as { status?: unknown } | null)?.status;
  return new SyncError(message, {
    code: SYNC_CODES.network,
    retryable: !(typeof status === "number" && NOT_RETRYABLE_STATUSES.has(status)),
  });
}
