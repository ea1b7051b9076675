/** The product's mark: a kestrel's wing over a folder tab, in the accent colour. */
export function ProductMark({ size = 24 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true">
      <rect width="32" height="32" rx="8" fill="var(--accent)" />
      <path d="M7 12.5c0-1.4 1.1-2.5 2.5-2.5h4.2l2 2h6.8c1.4 0 2.5 1.1 2.5 2.5v8c0 1.4-1.1 2.5-2.5 2.5h-13C8.1 25 7 23.9 7 22.5z" fill="#fff" opacity="0.95" />
      <path d="M10.5 20.5c3.2-.2 6.3-1.6 8.6-4.1l2.4 1.1c-2.7 2.9-6.7 4.3-11 3z" fill="var(--accent)" />
    </svg>
  );
}
