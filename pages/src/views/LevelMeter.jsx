import { barScales } from './levels.js';

// Bars only change their vertical scale, so a level redraw touches five transforms and no layout.
export function LevelMeter({ level, active = true, className }) {
  const classes = className ? `levelmeter ${className}` : 'levelmeter';
  return (
    <div class={classes} aria-hidden="true">
      {barScales(level, active).map((scale, position) => (
        <span key={position} class="levelmeter-bar" style={{ transform: `scaleY(${scale})` }} />
      ))}
    </div>
  );
}
