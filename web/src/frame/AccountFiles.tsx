// The outside-files provider bound to the signed-in account: its account key is the sign-in
// summary's account id (or "guest"), and it is ready only while the app service works on that
// account's database, so that a batch waiting across a sign-in or sign-out is dropped instead of
// landing in the next account.
import { useEffect, useState, type ReactNode } from "react";
import { GUEST_DATABASE, getAppService } from "@/store";
import { ExternalFilesProvider } from "./ExternalFilesProvider";

export interface AccountFilesProps {
  /** The sign-in summary's account id; null or empty for the guest. */
  accountId: string | null | undefined;
  /** The stored user's id: the app service follows it, so readiness is checked again when it changes. */
  userId?: unknown;
  children?: ReactNode;
}

export function AccountFiles({ accountId, userId, children }: AccountFilesProps) {
  const database = accountId || GUEST_DATABASE;
  const [serviceDatabase, setServiceDatabase] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getAppService().then(
      (service) => live && setServiceDatabase(service.database),
      (error: unknown) => {
        console.error("the app service is not available", error);
        if (live) setServiceDatabase(null);
      },
    );
    return () => {
      live = false;
    };
  }, [database, userId]);

  return (
    <ExternalFilesProvider accountKey={accountId || "guest"} databaseReady={serviceDatabase === database}>
      {children}
    </ExternalFilesProvider>
  );
}
