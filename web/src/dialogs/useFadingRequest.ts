import { useCallback, useEffect, useRef, useState } from "react";

export const FADE_MS = 150;

/**
 * One shown request at a time: answering turns it invisible and drops it
 * 150 ms later; a request arriving meanwhile takes over at once.
 */
export function useFadingRequest<R>() {
  const [request, setRequest] = useState<R | null>(null);
  const [visible, setVisible] = useState(false);
  const dropTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const clearDrop = () => {
    if (dropTimer.current !== null) clearTimeout(dropTimer.current);
    dropTimer.current = null;
  };

  const show = useCallback((next: R) => {
    clearDrop();
    setRequest(next);
    setVisible(true);
  }, []);

  const hide = useCallback(() => {
    setVisible(false);
    clearDrop();
    dropTimer.current = setTimeout(() => {
      dropTimer.current = null;
      setRequest(null);
    }, FADE_MS);
  }, []);

  useEffect(() => clearDrop, []);

  return { request, visible, show, hide };
}
