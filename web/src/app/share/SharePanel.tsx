// The disclaimer and the share panel: the check, the restricted-books dialog, the upload pill and
// the link view. The steps live in `panelFlow`; this component only renders their state.
import { Button, Checkbox, Modal, Spin } from "antd";
import { useEffect, useRef, useState } from "react";
import { Trans } from "react-i18next";
import { useStore } from "zustand";
import { BookCover } from "@/app/library/components/BookCover";
import { i18n, useTranslation } from "@/frame/i18n";
import type { LibraryBook } from "@/store/shelf";
import { LinkView } from "./LinkView";
import {
  IDLE_UPLOAD,
  checkBooks,
  compliantBooks,
  createLink,
  restrictedTexts,
  uploadLocalBooks,
  type CheckResult,
  type ShareDeps,
  type ShareLink,
  type UploadProgress,
} from "./panelFlow";
import { agreeToDisclaimer, closeShare, useShareStore } from "./shareStore";
import { pageShareDeps } from "./wiring";
import "./share.css";

type Phase =
  { kind: "working" } | { kind: "restricted"; check: CheckResult } | { kind: "link"; link: ShareLink };

function Disclaimer() {
  const { t } = useTranslation();
  const [dontRemind, setDontRemind] = useState(false);
  return (
    <Modal
      open
      title={t("share_disclaimer")}
      okText={t("share_agree_and_continue")}
      cancelText={t("common_cancel")}
      onOk={() => agreeToDisclaimer(dontRemind)}
      onCancel={closeShare}
    >
      <p>{t("share_disclaimer_desc")}</p>
      <Checkbox checked={dontRemind} onChange={(event) => setDontRemind(event.target.checked)}>
        {t("common_dont_remind")}
      </Checkbox>
    </Modal>
  );
}

function UploadPill({ progress }: { progress: UploadProgress }) {
  const { t } = useTranslation();
  return (
    <div className="share-pill" role="status" data-testid="share-pill">
      {progress.error !== null ? (
        <>
          <span className="share-pill-error">{progress.error}</span>
          <Button size="small" type="text" onClick={closeShare}>
            {t("common_close")}
          </Button>
        </>
      ) : progress.total > 0 ? (
        <Trans
          i18n={i18n}
          i18nKey="share_processing_files"
          values={{ completed: progress.completed, total: progress.total }}
          components={{ bold: <b /> }}
        />
      ) : (
        <>
          <Spin size="small" /> {t("share_preparing")}
        </>
      )}
    </div>
  );
}

function RestrictedDialog({
  books,
  check,
  onContinue,
}: {
  books: LibraryBook[];
  check: CheckResult;
  onContinue: () => void;
}) {
  const { t } = useTranslation();
  const texts = restrictedTexts(check, books.length);
  const footer = texts.buttons.map((key) =>
    key === "common_continue" ? (
      <Button key={key} type="primary" onClick={onContinue}>
        {t(key)}
      </Button>
    ) : (
      <Button key={key} onClick={closeShare}>
        {t(key)}
      </Button>
    ),
  );
  return (
    <Modal open title={t(texts.title)} footer={footer} onCancel={closeShare}>
      <p>{t(texts.message, { count: texts.count })}</p>
      {texts.listBooks ? (
        <ul className="share-restricted-list">
          {check.infos.map((book) => (
            <li key={book.hash}>
              <span className="share-restricted-cover">
                <BookCover book={book} preview />
              </span>
              <span className="share-restricted-title">{book.title}</span>
            </li>
          ))}
        </ul>
      ) : null}
    </Modal>
  );
}

/** The panel for one opening; a later opening mounts a new one. */
function Panel({ books, deps }: { books: LibraryBook[]; deps: ShareDeps }) {
  const [phase, setPhase] = useState<Phase>({ kind: "working" });
  const [upload, setUpload] = useState<UploadProgress>(IDLE_UPLOAD);
  // Each run of the effect gets a number; a step of an earlier run (or after unmounting) ends.
  const run = useRef(0);

  // Uploads the books not yet on the service, then makes the link; a failure is shown or closes.
  const share = async (targets: LibraryBook[], skip: ReadonlySet<string>) => {
    const mine = run.current;
    const current = () => run.current === mine;
    setPhase({ kind: "working" });
    try {
      await uploadLocalBooks(targets, skip, deps, (next) => current() && setUpload(next));
    } catch {
      return;
    }
    if (!current()) return;
    const link = await createLink(targets, deps);
    if (!current()) return;
    if (!link) closeShare();
    else setPhase({ kind: "link", link });
  };

  useEffect(() => {
    const mine = ++run.current;
    void (async () => {
      const check = await checkBooks(books, deps);
      if (run.current !== mine) return;
      if (!check) {
        closeShare();
        return;
      }
      if (check.failureCount > 0) setPhase({ kind: "restricted", check });
      else await share(books, new Set());
    })();
    return () => {
      run.current += 1;
    };
    // One run per mounted panel: the host mounts a new panel for every opening.
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  if (upload.uploading || upload.error !== null) return <UploadPill progress={upload} />;
  if (phase.kind === "restricted") {
    const check = phase.check;
    return (
      <RestrictedDialog
        books={books}
        check={check}
        onContinue={() =>
          void share(compliantBooks(books, check), new Set(check.infos.map((book) => book.hash)))
        }
      />
    );
  }
  if (phase.kind === "link") return <LinkView url={phase.link.url} onClose={closeShare} />;
  return <UploadPill progress={upload} />;
}

/** Renders the share entry's current state; mounted once by each page that offers sharing. */
export function ShareHost({ deps }: { deps?: ShareDeps }) {
  const { books, stage, session } = useStore(useShareStore);
  const [bound] = useState(() => deps ?? pageShareDeps());
  // A page that goes takes its share panel with it.
  useEffect(() => closeShare, []);
  if (!books || !stage) return null;
  if (stage === "disclaimer") return <Disclaimer key={session} />;
  return <Panel key={session} books={books} deps={bound} />;
}
