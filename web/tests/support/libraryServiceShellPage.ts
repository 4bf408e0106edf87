// Hooks for the library tests in our binary against the service stand-ins, run in the
// application's own page: an account's setting written before its first sign-in, as another
// device of the account would have left it.
import { saveSettingsRecords } from "../../src/store/settingsRecords";

const libraryServiceShell = {
  online: () => navigator.onLine,

  async setAutoUpload(name: string, on: boolean): Promise<void> {
    await saveSettingsRecords(name, { autoUpload: on });
  },
};

(window as unknown as { libraryServiceShell: typeof libraryServiceShell }).libraryServiceShell =
  libraryServiceShell;
