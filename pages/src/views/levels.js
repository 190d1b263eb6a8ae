export const BAR_WEIGHTS = [0.55, 0.8, 1, 0.8, 0.55];
const REST_SCALE = 0.18;
const DRIVEN_SCALE = 0.82;

// toFixed picks the nearest three-digit decimal of the exact double, the larger one on a tie.
export function barScales(level, active = true) {
  const clamped = Math.min(1, Math.max(0, level));
  return BAR_WEIGHTS.map((weight) =>
    (active ? REST_SCALE + clamped * weight * DRIVEN_SCALE : REST_SCALE).toFixed(3),
  );
}
