// The guest's daily statistics record (profile database "checkpoints", id "guestStatistics"), read
// by the hand-over to an account when the guest signs in.
import { getRecord, putRecord } from "@/store/database";
import { GUEST_DATABASE } from "@/store/types";

export interface GuestDay {
  day: string;
  readingTime: number;
  targetReadingTime: number;
  readingBooks: string;
  finishedBooks: string;
  questions: string;
  notes: string;
}

export interface GuestStatisticsRecord {
  id: "guestStatistics";
  startDay?: string;
  endDay?: string;
  dailyStats: GuestDay[];
  useStatisticFunTime?: number;
}

export type GuestChange = (today: GuestDay, record: GuestStatisticsRecord) => void;

const pad = (value: number) => String(value).padStart(2, "0");
export const localDay = (time: number) => {
  const date = new Date(time);
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
};

/** Adds an id to a comma-separated list without repeats. */
export const withId = (list: string, id: string) =>
  list.split(",").includes(id) ? list : list === "" ? id : `${list},${id}`;

/** Applies a change to today's entry (made when missing) and recomputes the first and last day. */
export function applyGuestChange(
  stored: GuestStatisticsRecord | undefined,
  change: GuestChange,
  now: number,
): GuestStatisticsRecord {
  const record: GuestStatisticsRecord = {
    ...(stored ?? { id: "guestStatistics" }),
    dailyStats: [...(stored?.dailyStats ?? [])],
  };
  const day = localDay(now);
  let today = record.dailyStats.find((entry) => entry.day === day);
  if (!today) {
    today = {
      day,
      readingTime: 0,
      targetReadingTime: 30,
      readingBooks: "",
      finishedBooks: "",
      questions: "",
      notes: "",
    };
    record.dailyStats.push(today);
  } else {
    today = { ...today };
    record.dailyStats = record.dailyStats.map((entry) => (entry.day === day ? today! : entry));
  }
  change(today, record);
  const days = record.dailyStats.map((entry) => entry.day).sort();
  record.startDay = days[0];
  record.endDay = days[days.length - 1];
  return record;
}

export async function updateGuestStatistics(change: GuestChange, now: number = Date.now()): Promise<void> {
  try {
    const stored = await getRecord<GuestStatisticsRecord>(GUEST_DATABASE, "checkpoints", "guestStatistics");
    await putRecord(GUEST_DATABASE, "checkpoints", applyGuestChange(stored, change, now));
  } catch (error) {
    console.error("guest.statistics.save_failed", error);
  }
}

/** A guest's new highlight or note. */
export const countGuestNote = (id: string) =>
  updateGuestStatistics((today) => {
    today.notes = withId(today.notes, id);
  });
