// Pointer capture keeps a drag going outside its element. It is a help, not a need: a pointer the
// browser does not know (a pen lifted already, a scripted event) cannot be captured, and the drag
// still works while the pointer stays over the element.
export function capturePointer(element: Element, pointerId: number): void {
  try {
    element.setPointerCapture(pointerId);
  } catch {
    // not capturable
  }
}

export function releasePointer(element: Element, pointerId: number): void {
  try {
    if (element.hasPointerCapture?.(pointerId)) element.releasePointerCapture(pointerId);
  } catch {
    // already released
  }
}
