/**
 * The paths a waiting call would change, every one of them, in a scrolling
 * list: what the person approves is what the list shows, however long the
 * call's arguments are.
 */
import { type CSSProperties, useEffect, useState } from "react";
import { type PlannedChange, targetState, type TargetState } from "../tools/changes";
import { visibleText } from "../tools/paths";
import { texts } from "./texts";
import styles from "./ChangeList.module.css";

/** The state of each change's target, looked up once per list; unknown until known. */
function useTargetStates(workspaceId: string, changes: readonly PlannedChange[]): ReadonlyMap<number, TargetState> {
  const [states, setStates] = useState<ReadonlyMap<number, TargetState>>(new Map());
  useEffect(() => {
    let live = true;
    const targets = changes.flatMap((change, index) => (change.target === undefined ? [] : [{ change, index }]));
    void Promise.all(targets.map(async ({ change, index }) => [index, await targetState(workspaceId, change)] as const)).then((found) => {
      if (live) setStates(new Map(found));
    });
    return () => {
      live = false;
    };
  }, [workspaceId, changes]);
  return states;
}

/** What the card says about a change's target, or null. */
function targetNote(change: PlannedChange, state: TargetState | undefined): string | null {
  if (state === undefined || state === "unknown") return null;
  if (change.kind === "write") return state === "file" ? texts.replacesFile : state === "folder" ? texts.targetIsFolder : texts.newFile;
  if (change.kind === "folder") return state === "folder" ? texts.folderExists : state === "file" ? texts.targetTaken : null;
  return state === "free" ? null : texts.targetTaken;
}

/** Kinds whose target is the path written, so the row shows the target alone. */
const WRITES_TARGET: ReadonlySet<PlannedChange["kind"]> = new Set(["write", "folder", "save", "create"]);

function ChangeRow({ change, state }: { change: PlannedChange; state: TargetState | undefined }) {
  const note = targetNote(change, state);
  const target = change.target ?? "";
  const alone = WRITES_TARGET.has(change.kind);
  return (
    <li className={styles.row} data-kind={change.kind}>
      <span className={styles.kind}>{texts.changeKinds[change.kind]}</span>
      <span className={styles.path}>
        {visibleText(alone ? target : change.path)}
        {!alone && target !== "" && ` → ${visibleText(target)}`}
      </span>
      {alone && target !== change.path && <span className={styles.given}>{texts.givenAs(visibleText(change.path))}</span>}
      {note !== null && (
        <span className={note === texts.newFile ? styles.note : styles.warning} data-testid="change-note">
          {note}
        </span>
      )}
    </li>
  );
}

/** Room for the widest row number ("5000."), so that no number is cut at the list's edge. */
const markerWidth = (rows: number): CSSProperties => ({ paddingInlineStart: `${String(rows).length + 2}ch` });

export function ChangeList({ changes, workspaceId }: { changes: readonly PlannedChange[]; workspaceId: string }) {
  const states = useTargetStates(workspaceId, changes);
  return (
    <>
      <div className={styles.title}>{texts.changesTitle(changes.length)}</div>
      <ol className={styles.list} style={markerWidth(changes.length)} data-testid="change-list">
        {changes.map((change, index) => (
          <ChangeRow key={index} change={change} state={states.get(index)} />
        ))}
      </ol>
    </>
  );
}
