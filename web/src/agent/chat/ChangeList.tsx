/**
 * The paths a waiting call would change, every one of them, in a scrolling
 * list: what the person approves is what the list shows, however long the
 * call's arguments are. A path outside the workspace in view carries its
 * workspace's name, a folder says how many files it holds, and blanks at a
 * name's edges are marked.
 */
import { type CSSProperties, useEffect, useState } from "react";
import { type ChangeFacts, changeFacts, type PlannedChange, type SourceState, type TargetState } from "../tools/changes";
import { cachedLister, mixesScripts, visibleText } from "../tools/paths";
import { texts } from "./texts";
import styles from "./ChangeList.module.css";

/** Each change looked up once per list; absent until known. */
function useChangeFacts(workspaceId: string, changes: readonly PlannedChange[]): ReadonlyMap<number, ChangeFacts> {
  const [facts, setFacts] = useState<ReadonlyMap<number, ChangeFacts>>(new Map());
  useEffect(() => {
    let live = true;
    setFacts(new Map());
    const list = cachedLister();
    void Promise.all(changes.map(async (change, index) => [index, await changeFacts(workspaceId, change, list)] as const)).then((found) => {
      if (live) setFacts(new Map(found));
    });
    return () => {
      live = false;
    };
  }, [workspaceId, changes]);
  return facts;
}

/** What the card says about a change's target, or null. */
function targetNote(change: PlannedChange, state: TargetState | null | undefined): string | null {
  if (change.stamped === true) return change.dataFolder === true ? texts.stampedExport : texts.stampedFile;
  if (change.dataFolder === true) return state === "file" ? texts.replacesFile : state === "free" ? texts.newFile : texts.exportReplaces;
  if (state === undefined || state === null || state === "unknown") return null;
  // A new office document never takes a name in use: the program refuses it.
  if (change.kind === "create") return state === "file" ? texts.createTaken : state === "folder" ? texts.targetIsFolder : texts.newFile;
  if (change.kind === "write") return state === "file" ? texts.replacesFile : state === "folder" ? texts.targetIsFolder : texts.newFile;
  if (change.kind === "folder") return state === "folder" ? texts.folderExists : state === "file" ? texts.targetTaken : null;
  return state === "free" ? null : texts.targetTaken;
}

/** What the card says about the thing a change works on: a folder and its files, or that it is not there. */
function sourceNote(state: SourceState | null | undefined): string | null {
  if (state === undefined || state === null || state.kind === "file") return null;
  if (state.kind === "missing") return texts.sourceMissing;
  if (state.kind === "outside") return texts.outsideWorkspace;
  return texts.folderFiles(state.files, state.atLeast);
}

/** What a forget call deletes, as far as it is known. */
function forgetNote(change: PlannedChange, facts: ChangeFacts | undefined): string | null {
  const forget = facts?.forget;
  const forgets = change.forgets;
  if (forget === undefined || forgets === undefined) return forgets?.metadataKind == null ? null : texts.forgetsOnly(forgets.metadataKind);
  if (!forget.workspaceFound) return texts.forgetNoWorkspace(change.workspace ?? "");
  if (forgets.wholeWorkspace) return texts.forgetsWhole;
  if (forget.kinds === null) return forgets.metadataKind === null ? null : texts.forgetsOnly(forgets.metadataKind);
  if (forget.path === null) return texts.forgetNoFile;
  return forget.kinds.length === 0 ? texts.forgetsNothing : texts.forgetsKinds(forget.kinds);
}

/** The file a forget call names: its path once found, else its id. */
function forgetPlace(change: PlannedChange, facts: ChangeFacts | undefined): string {
  if (change.forgets?.wholeWorkspace === true || change.path === "") return texts.forgetAllFiles;
  return facts?.forget?.path ?? texts.forgetFileId(change.path);
}

/** Kinds whose target is the path written, so the row shows the target alone. */
const WRITES_TARGET: ReadonlySet<PlannedChange["kind"]> = new Set(["write", "folder", "save", "create"]);

interface PlaceProps {
  /** Where the path is, when not in the workspace in view: the workspace's label, or the data folder's. */
  where: string | null;
  path: string;
  /** The change when the name is one the call picks; see `PlannedChange.stamped`. */
  picked?: PlannedChange;
}

function Place({ where, path, picked }: PlaceProps) {
  const shown = picked === undefined ? visibleText(path) : texts.stampedName(visibleText(path), picked.dataFolder === true, picked.ordinal);
  return (
    <>
      {where !== null && <span className={styles.workspace}>{where}</span>}
      <span className={styles.path}>{shown}</span>
      {mixesScripts(path) && <span className={styles.warning}>{texts.mixedScripts}</span>}
      {path !== path.normalize("NFC") && <span className={styles.warning}>{texts.notNfc}</span>}
    </>
  );
}

const WARNINGS = new Set<string>([
  texts.createTaken,
  texts.replacesFile,
  texts.targetIsFolder,
  texts.targetTaken,
  texts.sourceMissing,
  texts.exportReplaces,
  texts.outsideWorkspace,
  texts.forgetsWhole,
]);

function Note({ text, testId }: { text: string | null; testId: string }) {
  if (text === null) return null;
  return (
    <span className={WARNINGS.has(text) ? styles.warning : styles.note} data-testid={testId}>
      {text}
    </span>
  );
}

function ForgetRow({ change, facts }: { change: PlannedChange; facts: ChangeFacts | undefined }) {
  // Named by its id, the workspace is shown by its name once found, even the one in view.
  const where = texts.inWorkspace(facts?.sourceWorkspace ?? change.workspace ?? "");
  return (
    <li className={styles.row} data-kind={change.kind}>
      <span className={styles.kind}>{texts.changeKinds.forget}</span>
      <Place where={where} path={forgetPlace(change, facts)} />
      <Note text={forgetNote(change, facts)} testId="change-note" />
    </li>
  );
}

function ChangeRow({ change, facts }: { change: PlannedChange; facts: ChangeFacts | undefined }) {
  if (change.kind === "forget") return <ForgetRow change={change} facts={facts} />;
  const target = change.target ?? "";
  const alone = WRITES_TARGET.has(change.kind);
  const stamped = change.stamped === true;
  const label = (name: string | null): string | null => (name === null ? null : texts.inWorkspace(name));
  // Until looked up, a named workspace is shown as the call names it (an editor's file names it by id: nothing yet).
  const given = change.resourceId === undefined ? (change.workspace ?? null) : null;
  const sourceWhere = change.dataFolder === true ? texts.dataFolder : label(facts === undefined ? given : facts.sourceWorkspace);
  const targetWhere = label(facts === undefined ? (change.targetWorkspace ?? null) : facts.targetWorkspace);
  return (
    <li className={styles.row} data-kind={change.kind}>
      <span className={styles.kind}>{texts.changeKinds[change.kind]}</span>
      {alone ? (
        <Place where={sourceWhere} path={target} {...(stamped ? { picked: change } : {})} />
      ) : (
        <>
          <Place where={sourceWhere} path={change.path} {...(stamped ? { picked: change } : {})} />
          {target !== "" && (
            <>
              <span className={styles.arrow}> → </span>
              <Place where={targetWhere} path={target} />
            </>
          )}
        </>
      )}
      {alone && !stamped && target !== change.path && <span className={styles.given}>{texts.givenAs(visibleText(change.path))}</span>}
      <Note text={sourceNote(facts?.source)} testId="change-source" />
      {change.maybe === true && <Note text={texts.sentWhenScanned} testId="change-note" />}
      {change.from !== undefined && facts !== undefined && (
        <Note text={facts.from == null ? texts.exportFromUnknown(change.from) : texts.exportFrom(facts.from)} testId="change-from" />
      )}
      {facts?.across != null && (
        <span className={styles.warning} data-testid="change-across">
          {texts.across(facts.across.from, facts.across.to)}
        </span>
      )}
      <Note text={targetNote(change, facts?.target)} testId="change-note" />
    </li>
  );
}

/** Room for the widest row number ("5000."), so that no number is cut at the list's edge. */
const markerWidth = (rows: number): CSSProperties => ({ paddingInlineStart: `${String(rows).length + 2}ch` });

export function ChangeList({ changes, workspaceId }: { changes: readonly PlannedChange[]; workspaceId: string }) {
  const facts = useChangeFacts(workspaceId, changes);
  return (
    <>
      <div className={styles.title}>{texts.changesTitle(changes.length)}</div>
      <ol className={styles.list} style={markerWidth(changes.length)} data-testid="change-list">
        {changes.map((change, index) => (
          <ChangeRow key={index} change={change} facts={facts.get(index)} />
        ))}
      </ol>
    </>
  );
}
