import { writeProfileItem } from "../profile/storage";
import { Button } from "../ui/Button";
import { Modal } from "../ui/Modal";
import { texts } from "./texts";
import styles from "./WelcomeDialog.module.css";

export const WELCOMED_KEY = "kestrelwin.newUserWelcomed";

export function WelcomeDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const start = () => {
    writeProfileItem(WELCOMED_KEY, "1");
    onClose();
  };
  return (
    <Modal open={open} onDismiss={start} title={texts.welcomeTitle} width={400} testId="welcome-dialog">
      <div className={styles.body}>
        <div className={styles.mark} aria-hidden="true">
          {texts.welcomeMark}
        </div>
        <p className={styles.grant}>
          {texts.welcomeGot}
          <strong>{texts.welcomeTokens}</strong>
        </p>
        <p className={styles.use}>{texts.welcomeUse}</p>
        <Button variant="primary" onClick={start} data-testid="welcome-start">
          {texts.welcomeStart}
        </Button>
      </div>
    </Modal>
  );
}
