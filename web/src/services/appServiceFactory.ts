// The app-service factory: one browser-side app service for the current user id (the "user"
// record's `userId`, else "AppFileSystem") and one for the guest. The service itself comes with
// the browser-side store, which registers how one is made.

export const GUEST_DATABASE = "AppFileSystem";
export const USER_RECORD_KEY = "user";

export interface AppServiceLike {
  /** The id whose database the service opened. */
  readonly database: string;
}

/**
 * Makes the service of an id (loading its settings); may fail with "AppServiceIdentityChangedError".
 * `guest` is true for the page-long guest service, which stays bound to its database by name; the
 * current profile's service (the signed-out one included) is bound to the profile it was made for.
 */
export type AppServiceMaker<S extends AppServiceLike = AppServiceLike> = (
  database: string,
  options?: { guest: boolean },
) => Promise<S>;

let maker: AppServiceMaker | null = null;
let current: AppServiceLike | null = null;
let creating: Promise<AppServiceLike> | null = null;
let guest: Promise<AppServiceLike> | null = null;

export function setAppServiceMaker(next: AppServiceMaker | null): void {
  maker = next;
  current = null;
  creating = null;
  guest = null;
}

/** The current user id from the "user" record. */
export function currentUserDatabase(): string {
  try {
    const record = JSON.parse(window.localStorage.getItem(USER_RECORD_KEY) ?? "null") as {
      userId?: unknown;
    } | null;
    const id = record?.userId;
    return typeof id === "string" && id !== "" ? id : typeof id === "number" ? String(id) : GUEST_DATABASE;
  } catch {
    return GUEST_DATABASE;
  }
}

function requireMaker(): AppServiceMaker {
  if (!maker) throw new Error("No app service is available yet");
  return maker;
}

function identityChanged(error: unknown): boolean {
  return (error as { name?: unknown } | null)?.name === "AppServiceIdentityChangedError";
}

async function create(): Promise<AppServiceLike> {
  const make = requireMaker();
  for (;;) {
    const database = currentUserDatabase();
    let service: AppServiceLike;
    try {
      service = await make(database);
    } catch (error) {
      if (identityChanged(error)) continue;
      throw error;
    }
    if (service.database === currentUserDatabase()) {
      current = service;
      return service;
    }
  }
}

/** The service of the current user id; concurrent callers share one creation. */
export async function getAppService<S extends AppServiceLike = AppServiceLike>(): Promise<S> {
  for (;;) {
    if (current && current.database === currentUserDatabase()) return current as S;
    creating ??= create().finally(() => {
      creating = null;
    });
    const service = await creating;
    if (service.database === currentUserDatabase()) return service as S;
  }
}

/** The guest's service, made once. */
export function getGuestAppService<S extends AppServiceLike = AppServiceLike>(): Promise<S> {
  guest ??= Promise.resolve()
    .then(() => requireMaker()(GUEST_DATABASE, { guest: true }))
    .catch((error: unknown) => {
      guest = null;
      throw error;
    });
  return guest as Promise<S>;
}
