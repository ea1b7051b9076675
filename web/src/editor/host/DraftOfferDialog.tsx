import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import { hostTexts } from "../texts";
import type { DraftChange } from "./draftChanges";
import styles from "./MarkdownEditorHost.module.css";

export interface DraftOffer {
  keptAt: number;
  /** Every change 恢复 makes to the file as it is now. */
  changes: DraftChange[];
  /** Carried over from an earlier version's browser storage. */
  fromBrowser: boolean;
  /** Another writer changed the file since the draft began: where, as the person reads it. */
  otherChange: string | null;
  /** 恢复 puts the person's change onto the file's current text. */
  merged: boolean;
}

function Excerpt({ label, text, testId }: { label: string; text: string; testId: string }) {
  if (text === "") return null;
  return (
    <>
      <p className={styles.draftLabel}>{label}</p>
      <pre className={styles.draftExcerpt} data-testid={testId}>
        {text}
      </pre>
    </>
  );
}

/** Every line 恢复 takes out and puts in, in a box that scrolls: nothing is cut. */
function Changes({ label, changes }: { label: string; changes: DraftChange[] }) {
  if (changes.length === 0) return null;
  return (
    <>
      <p className={styles.draftLabel}>{label}</p>
      <div className={styles.draftChanges} data-testid="editor-draft-excerpt" tabIndex={0}>
        {changes.map((change) => (
          <div key={change.line} className={styles.draftChange}>
            <div className={styles.draftAt}>{hostTexts.draftAtLine(change.line)}</div>
            {change.removed.map((line, i) => (
              <pre key={`r${i}`} className={styles.draftRemoved}>{`- ${line}`}</pre>
            ))}
            {change.added.map((line, i) => (
              <pre key={`a${i}`} className={styles.draftAdded}>{`+ ${line}`}</pre>
            ))}
          </div>
        ))}
      </div>
    </>
  );
}

/** Text that could not be saved last time: the person takes it back or lets it go before editing on. */
export function DraftOfferDialog({
  offer,
  onRestore,
  onDiscard,
}: {
  offer: DraftOffer | null;
  onRestore: () => void;
  onDiscard: () => void;
}) {
  return (
    <Modal
      open={offer !== null}
      // Either answer is a choice about the person's text: neither is taken for them.
      dismissable={false}
      onDismiss={() => undefined}
      title={hostTexts.draftTitle}
      width={520}
      testId="editor-draft-dialog"
      footer={
        <>
          <Button variant="danger" onClick={onDiscard}>
            {hostTexts.draftDiscard}
          </Button>
          <Button variant="primary" autoFocus onClick={onRestore}>
            {hostTexts.draftRestore}
          </Button>
        </>
      }
    >
      {offer !== null && (
        <>
          <p className={styles.conflictText}>{hostTexts.draftMessage(offer.keptAt)}</p>
          {offer.fromBrowser && (
            <p className={styles.conflictText} data-testid="editor-draft-from-browser">
              {hostTexts.draftFromBrowser}
            </p>
          )}
          {offer.otherChange === null ? (
            <>
              <p className={styles.draftChoices}>{hostTexts.draftChoices}</p>
              <Changes label={hostTexts.draftExcerpt} changes={offer.changes} />
            </>
          ) : (
            <>
              <p className={styles.conflictText} data-testid="editor-draft-changed-since">
                {hostTexts.draftChangedSince}
              </p>
              <p className={styles.draftChoices}>{offer.merged ? hostTexts.draftChoicesMerged : hostTexts.draftChoicesOverwrite}</p>
              <Changes label={hostTexts.draftYourChange} changes={offer.changes} />
              <Excerpt label={hostTexts.draftOtherChange} text={offer.otherChange} testId="editor-draft-other-change" />
            </>
          )}
        </>
      )}
    </Modal>
  );
}
