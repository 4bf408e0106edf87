// The six single-digit boxes of the pairing code. The first asks the browser for a one-time code.
import {
  useEffect,
  useRef,
  type ClipboardEvent,
  type Dispatch,
  type KeyboardEvent,
  type SetStateAction,
} from "react";
import { CODE_LENGTH, eraseAt, pasteInto, typeInto, type CodeBoxes as Boxes } from "./rules";

export interface CodeBoxesProps {
  value: Boxes;
  onChange: Dispatch<SetStateAction<Boxes>>;
  onEnter: () => void;
  disabled?: boolean;
}

export function CodeBoxes({ value, onChange, onEnter, disabled }: CodeBoxesProps) {
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  useEffect(() => {
    const box = boxes.current[value.focus];
    if (
      box &&
      document.activeElement !== box &&
      boxes.current.includes(document.activeElement as HTMLInputElement)
    )
      box.focus();
  }, [value]);
  // Every change is made on the latest boxes: focusing the next box reports its own focus
  // before this render's value is current.
  const move = (change: (boxes: Boxes) => Boxes) => onChange(change);
  const keyDown = (index: number) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Backspace" || event.key === "Delete") {
      event.preventDefault();
      move((current) => eraseAt(current, index));
    } else if (event.key === "Enter") {
      event.preventDefault();
      // Enter on the page connects too; this one stays here.
      event.stopPropagation();
      onEnter();
    }
  };
  const paste = (index: number) => (event: ClipboardEvent<HTMLInputElement>) => {
    event.preventDefault();
    const text = event.clipboardData.getData("text");
    move((current) => pasteInto(current, index, text));
  };
  return (
    <div className="paired-code" role="group">
      {Array.from({ length: CODE_LENGTH }, (_, index) => (
        <input
          key={index}
          ref={(element) => {
            boxes.current[index] = element;
          }}
          className="paired-code-box"
          inputMode="numeric"
          autoComplete={index === 0 ? "one-time-code" : "off"}
          aria-label={`${index + 1}`}
          disabled={disabled}
          value={value.digits[index] ?? ""}
          onFocus={() =>
            move((current) => (current.focus === index ? current : { ...current, focus: index }))
          }
          onChange={(event) => {
            const typed = event.target.value;
            move((current) => typeInto(current, index, typed));
          }}
          onKeyDown={keyDown(index)}
          onPaste={paste(index)}
        />
      ))}
    </div>
  );
}
