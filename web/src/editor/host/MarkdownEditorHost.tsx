/**
 * One Markdown resource open in the centre pane: loaded through the native
 * store, saved 800 ms after the last change, at once on Ctrl+S, before the
 * document goes and when the page is hidden or left; registered with the
 * editor bridge while it is open. A save writes only over the text it last
 * read or wrote; when the file changed underneath, the person chooses.
 * Text it could not save is kept as a draft and offered back when the file
 * is opened again; while text is unsaved, the page asks before it goes.
 */
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invokeCommand, isDesktopShell, PROGRAM_UNREACHABLE } from "../../native/shell";
import { Button } from "../../ui/Button";
import { Spinner } from "../../ui/Spinner";
import { Tooltip } from "../../ui/Tooltip";
import { setActiveEditor, type ApplyOptions } from "../bridge";
import { ResourceUpload, type UploadFile } from "../extensions/resourceUpload";
import { confirmNative } from "../confirm";
import type { EditorHandle } from "../MarkdownEditor/handle";
import { MarkdownEditor } from "../MarkdownEditor/MarkdownEditor";
import { hostTexts } from "../texts";
import { isCanvasName, registerLeave, type OpenDocument } from "./openDocument";
import { EditorFailure } from "./EditorFailure";
import { loadErrorText } from "./loadError";
import { whenIdle } from "./idle";
import { createSaveController, type ConflictChoice, type SaveController, type SaveState, type SaveStatus } from "./saveController";
import { DraftOfferDialog, type DraftOffer } from "./DraftOfferDialog";
import { defaultDraftStore, draftKey, type Draft } from "./draftStore";
import { createDraftKeeper, discardDraft, draftToOffer, offerOfDraft, type DraftKeeper, type Unsaved } from "./drafts";
import { handOverUnsaved } from "./handOver";
import { SaveConflictDialog } from "./SaveConflictDialog";
import { createTextDigest } from "./textDigest";
import styles from "./MarkdownEditorHost.module.css";

interface MarkdownEditorHostProps {
  document: OpenDocument;
  onClose: () => void;
  /** Stores a file dropped or pasted into the text; without it files are not taken. */
  onResourceUpload?: UploadFile;
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/**
 * Per key: documents of different sizes differ at once; otherwise the trees
 * are compared, which passes over the blocks a change did not touch as the
 * same objects.
 */
const sameDocument = (a: ProseMirrorNode, b: ProseMirrorNode): boolean =>
  a === b || (a.content.size === b.content.size && a.eq(b));

const documentOf = (handle: EditorHandle | null): ProseMirrorNode | undefined => handle?.getEditor()?.state.doc;

const statusText: Record<SaveStatus, (error: string) => string> = {
  idle: () => "",
  saving: () => hostTexts.saving,
  saved: () => hostTexts.saved,
  error: (error) => (error === PROGRAM_UNREACHABLE ? hostTexts.saveFailed(hostTexts.unreachable) : hostTexts.error(error)),
  conflict: () => hostTexts.conflict,
};

/** The native refusal of a write whose base is no longer the file's text. */
export const STORED_FILE_CHANGED = "stored file changed since it was read";

const isStoredFileChanged = (error: unknown): boolean => errorText(error) === STORED_FILE_CHANGED;

/** What the document has not saved yet, with the file's text it was made from. */
const unsavedOf = (controller: SaveController<ProseMirrorNode>): Unsaved | null => {
  const text = controller.unsaved();
  return text === null ? null : { text, base: controller.base() };
};

/** Keeps what the document has not saved yet as its draft. */
const keepUnsaved = (controller: SaveController<ProseMirrorNode>, drafts: DraftKeeper): void => {
  const unsaved = unsavedOf(controller);
  if (unsaved !== null) void drafts.keep(unsaved.text, unsaved.base);
};

/** Rounds of saving before leaving: keys typed while one round wrote are saved by the next. */
const LEAVE_ROUNDS = 5;

/** True once everything is saved; a round that wrote but left newer text pending is followed by another. */
async function saveAllToLeave(controller: SaveController<ProseMirrorNode>): Promise<boolean> {
  for (let round = 0; round < LEAVE_ROUNDS; round++) {
    if (await controller.leave()) return true;
    if (controller.state().status !== "saved") return false;
  }
  return false;
}

/** Esc while an input method composes, or in full screen (which Esc leaves), is not meant for the document. */
const closesDocument = (event: KeyboardEvent): boolean =>
  event.key === "Escape" && !event.isComposing && event.keyCode !== 229 && !document.fullscreenElement;

export function MarkdownEditorHost({ document: doc, onClose, onResourceUpload }: MarkdownEditorHostProps) {
  const [loaded, setLoaded] = useState<string | null>(null);
  /** Set once the read is under way: the editor is then made while the file comes. */
  const [reading, setReading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [save, setSave] = useState<SaveState>({ status: "idle", error: "", dirty: false });
  const [ready, setReady] = useState(false);
  /** The question about a changed file, while it is asked; a host that goes answers it with cancel. */
  const [asking, setAsking] = useState(false);
  const answerConflict = useRef<((choice: ConflictChoice) => void) | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      answerConflict.current?.("cancel");
      answerConflict.current = null;
    };
  }, []);
  const handle = useRef<EditorHandle>(null);
  const { workspaceId, resourceId } = doc;
  const upload = useRef(onResourceUpload);
  upload.current = onResourceUpload;
  // The editor's extensions are fixed for its life: the upload is looked up when a file comes.
  const extraExtensions = useMemo(
    () => [ResourceUpload.configure({ upload: (file: File) => upload.current?.(file) ?? Promise.resolve(null) })],
    [],
  );

  const digest = useMemo(() => createTextDigest(), [workspaceId, resourceId]);
  useEffect(() => () => digest.close(), [digest]);
  const draftStore = useMemo(defaultDraftStore, []);
  const keyOfDraft = useMemo(() => draftKey(workspaceId, resourceId), [workspaceId, resourceId]);
  /** The unsaved text could be kept neither in the file nor as a draft: it lives only in this page. */
  const [notKept, setNotKept] = useState(false);
  const notKeptNow = useRef(false);
  const drafts = useMemo(
    () =>
      createDraftKeeper({
        store: draftStore,
        workspaceId,
        resourceId,
        onLost: (lost) => {
          notKeptNow.current = lost;
          if (mounted.current) setNotKept(lost);
        },
      }),
    [draftStore, workspaceId, resourceId],
  );
  /** Text kept when the file was last open, offered back once the editor shows the file. */
  const [offer, setOffer] = useState<(DraftOffer & { draft: Draft; restored: string }) | null>(null);
  const controller = useMemo(() => {
    const ids = { workspaceId, resourceId };
    const made = createSaveController<ProseMirrorNode>({
      write: async (content, base) => {
        // A save as the page goes may name this text as its base before this write answers.
        void digest.of(content);
        const expected = base === null ? {} : { expectedSha256: await digest.of(base) };
        try {
          await invokeCommand("write_resource_text", { ...ids, content, ...expected });
        } catch (error) {
          if (isStoredFileChanged(error)) return "changed";
          throw error;
        }
        // The next save names this text: its digest is ready before the page may be left.
        void digest.of(content);
        return "written";
      },
      askConflict: () =>
        new Promise<ConflictChoice>((resolve) => {
          if (!mounted.current) return resolve("cancel");
          answerConflict.current?.("cancel");
          answerConflict.current = resolve;
          setAsking(true);
        }),
      reload: async () => {
        const text = await invokeCommand<string>("read_resource_text", ids);
        const content = typeof text === "string" ? text : "";
        handle.current?.setMarkdown(content);
        made.load(content, documentOf(handle.current));
        void digest.of(content);
      },
      onState: (next) => {
        setSave(next);
        if (!next.dirty) drafts.settle();
        else if (next.status === "error" || next.status === "conflict") keepUnsaved(made, drafts);
      },
      sameDocument,
      whenIdle,
    });
    return made;
  }, [workspaceId, resourceId, digest, drafts]);
  useEffect(
    () => () => {
      keepUnsaved(controller, drafts);
      drafts.stop();
      controller.dispose();
    },
    [controller, drafts],
  );

  useEffect(() => {
    let live = true;
    if (!isDesktopShell()) {
      setLoadError(hostTexts.loadFailed(hostTexts.needsDesktop));
      return;
    }
    invokeCommand<string>("read_resource_text", { workspaceId, resourceId }).then(
      (text) => {
        if (!live) return;
        const content = typeof text === "string" ? text : "";
        controller.load(content);
        setLoaded(content);
        void draftToOffer(draftStore, workspaceId, resourceId, content).then((draft) => {
          if (live && draft !== null) setOffer({ draft, keptAt: draft.keptAt, ...offerOfDraft(draft, content) });
        });
      },
      (error: unknown) => {
        if (live) setLoadError(loadErrorText(error));
      },
    );
    setReading(true);
    return () => {
      live = false;
    };
  }, [workspaceId, resourceId, controller, draftStore]);

  // Encoding a long text for its digest takes a tenth of a second at 2 MB, which held the first screen back: it is
  // made once the whole text is in, before which the document is read-only and nothing can be saved.
  useEffect(() => {
    if (ready && loaded !== null) void digest.of(loaded);
  }, [ready, loaded, digest]);

  /** Saves what is pending; asks only when that save fails. Kept over a changed file, the text stays open. */
  const mayLeave = useCallback(async () => {
    if (await saveAllToLeave(controller)) return true;
    if (controller.state().status === "conflict") return false;
    return confirmNative(notKeptNow.current ? hostTexts.confirmCloseNotKept : hostTexts.confirmClose);
  }, [controller]);

  const chooseOnConflict = useCallback((choice: ConflictChoice) => {
    const answer = answerConflict.current;
    answerConflict.current = null;
    setAsking(false);
    answer?.(choice);
  }, []);

  // A reload or a closed tab gives no time for the timer: what is pending is sent as the page goes, and kept
  // as a draft, as a browser lets only small requests outlive their page. While text is unsaved the page asks first.
  useEffect(() => {
    const leave = () => {
      keepUnsaved(controller, drafts);
      handOverUnsaved(workspaceId, resourceId, unsavedOf(controller));
      void controller.leave();
    };
    const onHidden = () => {
      if (document.visibilityState === "hidden") leave();
    };
    const askFirst = (event: BeforeUnloadEvent) => {
      if (!controller.state().dirty) return;
      keepUnsaved(controller, drafts);
      event.preventDefault();
      // Engines that predate preventDefault here ask when a text is returned.
      event.returnValue = hostTexts.unsaved;
    };
    window.addEventListener("beforeunload", askFirst);
    window.addEventListener("pagehide", leave);
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      window.removeEventListener("beforeunload", askFirst);
      window.removeEventListener("pagehide", leave);
      document.removeEventListener("visibilitychange", onHidden);
    };
  }, [controller, drafts, workspaceId, resourceId]);

  const requestClose = useCallback(async () => {
    if (await mayLeave()) onClose();
  }, [mayLeave, onClose]);

  useEffect(() => {
    registerLeave(mayLeave);
    return () => registerLeave(null);
  }, [mayLeave]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
        event.preventDefault();
        void controller.saveNow();
      } else if (closesDocument(event) && handle.current?.isFocused() === true) {
        void requestClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller, requestClose]);

  const applyMarkdown = useCallback(
    (markdown: string, options?: ApplyOptions) => {
      const editor = handle.current;
      if (editor === null || !editor.isReady()) return;
      editor.setMarkdown(markdown);
      editor.focus();
      if (options?.fromDisk === true) {
        controller.takeFromDisk(markdown, documentOf(editor));
        void digest.of(markdown);
      } else controller.change(() => editor.getMarkdown(), documentOf(editor));
    },
    [controller, digest],
  );

  const restoreDraft = useCallback(() => {
    const editor = handle.current;
    if (offer === null || editor === null || !editor.isReady()) return;
    setOffer(null);
    // Not focused: the caret would go to the end, and a long text with it; the person reads it from its top.
    editor.setMarkdown(offer.restored);
    controller.change(() => editor.getMarkdown(), documentOf(editor));
    // The text is this document's draft now, made from the file's text as read, removed once it is saved.
    void drafts.keep(offer.restored, controller.base());
  }, [offer, controller, drafts]);

  const discardOffer = useCallback(() => {
    if (offer === null) return;
    setOffer(null);
    void discardDraft(draftStore, keyOfDraft, offer.draft);
  }, [offer, draftStore, keyOfDraft]);

  // Registered once the editor is ready, and again when the text is reloaded.
  useEffect(() => {
    if (!ready || handle.current === null) return;
    setActiveEditor(handle.current, {
      fileName: doc.fileName,
      resourceId,
      workspaceId,
      isCanvas: isCanvasName(doc.fileName),
      applyMarkdown,
    });
  }, [ready, loaded, doc.fileName, resourceId, workspaceId, applyMarkdown]);
  useEffect(() => () => setActiveEditor(null), []);

  const status = statusText[save.status](save.error);

  const header = (
    <header className={styles.header} data-testid="editor-host-header">
      <div className={styles.title}>
        {doc.breadcrumb.length > 0 && <span className={styles.crumbs}>{`${doc.breadcrumb.join(" / ")} / `}</span>}
        <strong className={styles.fileName}>{doc.fileName}</strong>
        {save.dirty && (
          <Tooltip text={hostTexts.unsaved}>
            <span className={styles.dirty} aria-label={hostTexts.unsaved} data-testid="editor-dirty">
              ●
            </span>
          </Tooltip>
        )}
      </div>
      <div className={styles.actions}>
        <span className={styles.status} data-status={save.status} data-testid="editor-save-status" role="status">
          {status}
        </span>
        {save.dirty && notKept && (
          <span className={styles.notKept} role="alert" data-testid="editor-not-kept">
            {hostTexts.notKept}
          </span>
        )}
        <Button disabled={!save.dirty || save.status === "saving"} onClick={() => void controller.saveNow()}>
          {hostTexts.save}
        </Button>
        <Button onClick={() => handle.current?.dispatch({ cmd: "view.print" })}>{hostTexts.print}</Button>
        <Button onClick={() => void requestClose()}>{hostTexts.closeButton}</Button>
      </div>
    </header>
  );

  if (loadError !== null) {
    return (
      <div className={styles.host} data-testid="editor-host">
        <div className={styles.message} role="alert">
          <p>{loadError}</p>
          <Button onClick={onClose}>{hostTexts.close}</Button>
        </div>
      </div>
    );
  }
  // The editor is made while the file is read, out of sight behind the loading message: made
  // before the read is started, it would hold the read back by the time it takes.
  return (
    <div className={styles.host} data-testid="editor-host" data-workspace-id={workspaceId} data-resource-id={resourceId}>
      {loaded === null && (
        <div className={styles.message}>
          <Spinner size={16} />
          <span>{hostTexts.loading}</span>
        </div>
      )}
      {reading && (
        <div className={loaded === null ? styles.waiting : styles.editorSlot}>
          <EditorFailure onClose={onClose}>
            <MarkdownEditor
              ref={handle}
              initialMarkdown={loaded}
              locale="zh-CN"
              toolbarLayout="full"
              placeholder={hostTexts.placeholder}
              headerSlot={header}
              onReady={(editor) => {
                controller.shows(editor.state.doc);
                setReady(true);
              }}
              onChange={(change) => {
                controller.change(() => change.markdown, change.doc);
                drafts.keepSoon(() => unsavedOf(controller));
              }}
              extraExtensions={extraExtensions}
            />
          </EditorFailure>
        </div>
      )}
      <SaveConflictDialog open={asking} onChoose={chooseOnConflict} />
      <DraftOfferDialog offer={ready ? offer : null} onRestore={restoreDraft} onDiscard={discardOffer} />
    </div>
  );
}

export default MarkdownEditorHost;
