import { Spinner } from "../ui/Spinner";
import { texts } from "./texts";
import styles from "./LoadingScreen.module.css";

export function LoadingScreen() {
  return (
    <div className={styles.screen} data-testid="loading-screen">
      <Spinner size={24} />
      <span>{texts.loading}</span>
    </div>
  );
}
