import styles from "./post-badge.module.css";

export function PostBadge({ label }: { label: string }) {
  return (
    <span id="post-badge" className={styles.badge}>
      {label}
    </span>
  );
}
