// The paired upload page in our binary, driven through WebKitWebDriver: "/import" opened inside
// the running application, the code typed into its boxes as key presses and Enter pressed.
import { poll } from "./processes";
import type { LaunchedShell } from "./serviceShell";

/** Opens "/import" and pairs with `code`; resolves once the page offers its file drop. */
export async function pairInShell(shell: LaunchedShell, code: string): Promise<void> {
  await shell.session.execute(
    'history.pushState(null, "", "/import"); window.dispatchEvent(new Event("quorvel:navigation"));',
  );
  const first = await poll(
    async () =>
      (await shell.session.execute<boolean>('return !!document.querySelector(".paired-code-box")'))
        ? shell.session.find(".paired-code-box")
        : undefined,
    { what: "the code boxes", timeoutMs: 30_000 },
  );
  // The route's loading overlay may still lie over the page for a moment.
  await poll(
    () =>
      shell.session.click(first).then(
        () => true,
        () => undefined,
      ),
    { what: "the first box focused", timeoutMs: 10_000 },
  );
  await shell.session.sendKeys(first, `${code}\uE007`);
  await poll(
    () =>
      shell.session
        .execute<boolean>('return !!document.querySelector(".paired-drop")')
        .then((paired) => paired || undefined),
    { what: "the pairing", timeoutMs: 20_000 },
  );
}
