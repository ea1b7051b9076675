import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import { hostTexts } from "../texts";
import styles from "./MarkdownEditorHost.module.css";

export interface DraftOffer {
  keptAt: number;
  /** Where the kept text first differs from the file's, as the person reads it. */
  excerpt: string;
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
          <p className={styles.draftChoices}>{hostTexts.draftChoices}</p>
          {offer.excerpt !== "" && (
            <>
              <p className={styles.draftLabel}>{hostTexts.draftExcerpt}</p>
              <pre className={styles.draftExcerpt} data-testid="editor-draft-excerpt">
                {offer.excerpt}
              </pre>
            </>
          )}
        </>
      )}
    </Modal>
  );
}
