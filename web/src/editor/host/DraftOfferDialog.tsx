import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import { hostTexts } from "../texts";
import styles from "./MarkdownEditorHost.module.css";

export interface DraftOffer {
  keptAt: number;
  /** Where the kept text first differs from the file's (from what it was made from, when the file changed since), as the person reads it. */
  excerpt: string;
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
          {offer.otherChange === null ? (
            <>
              <p className={styles.draftChoices}>{hostTexts.draftChoices}</p>
              <Excerpt label={hostTexts.draftExcerpt} text={offer.excerpt} testId="editor-draft-excerpt" />
            </>
          ) : (
            <>
              <p className={styles.conflictText} data-testid="editor-draft-changed-since">
                {hostTexts.draftChangedSince}
              </p>
              <p className={styles.draftChoices}>{offer.merged ? hostTexts.draftChoicesMerged : hostTexts.draftChoicesOverwrite}</p>
              <Excerpt label={hostTexts.draftYourChange} text={offer.excerpt} testId="editor-draft-excerpt" />
              <Excerpt label={hostTexts.draftOtherChange} text={offer.otherChange} testId="editor-draft-other-change" />
            </>
          )}
        </>
      )}
    </Modal>
  );
}
