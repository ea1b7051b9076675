import { AuthForm } from "./AuthForm";
import type { StoredSession } from "./session";
import { texts } from "./texts";
import { Spinner } from "../ui/Spinner";
import { ProductMark } from "../ui/ProductMark";
import styles from "./LoginGate.module.css";

interface LoginGateProps {
  booting: boolean;
  onSuccess: (session: StoredSession) => void;
  onNewUser: () => void;
}

/** The whole window while nobody is signed in: no local data is shown before. */
export function LoginGate({ booting, onSuccess, onNewUser }: LoginGateProps) {
  return (
    <div className={styles.gate} data-testid="login-gate">
      <div className={styles.card}>
        <div className={styles.brand}>
          <ProductMark size={40} />
          <h1 className={styles.product}>{texts.gateProduct}</h1>
        </div>
        <p className={styles.intro}>{texts.gateIntro}</p>
        <div className={styles.formArea}>
          <AuthForm open initialMode="login" embedded onSuccess={onSuccess} onNewUser={onNewUser} />
          {booting && (
            <div className={styles.cover} data-testid="gate-loading">
              <Spinner size={20} />
              {texts.gateLoading}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
