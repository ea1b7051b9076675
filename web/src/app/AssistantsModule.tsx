import { texts } from "./texts";
import styles from "./AssistantsModule.module.css";

export function AssistantsModule() {
  const t = texts.assistants;
  return (
    <section className={styles.page} data-testid="assistants-module">
      <header className={styles.head}>
        <h2 className={styles.title}>{t.title}</h2>
        <span className={styles.badge}>{t.badge}</span>
      </header>
      <p className={styles.intro}>{t.intro}</p>
      <div className={styles.card}>
        <h3 className={styles.cardTitle}>{t.cardTitle}</h3>
        <p className={styles.cardText}>{t.cardText}</p>
        <div className={styles.tiles}>
          {t.tiles.map((tile) => (
            <div key={tile.title} className={styles.tile}>
              <h4>{tile.title}</h4>
              <p>{tile.text}</p>
            </div>
          ))}
        </div>
      </div>
      <p className={styles.footer}>
        {t.footerBefore}
        <kbd className={styles.key}>{t.footerKey}</kbd>
        {t.footerAfter}
      </p>
    </section>
  );
}
