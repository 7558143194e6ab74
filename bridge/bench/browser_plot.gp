# From the page's own event to the datagram, through headless Chromium, as
# cumulative fractions on a log time axis: one panel for a turn, one for a
# touch, a line per page and transport. Call with
# -e "dir='DIR'; output='FILE.png'": DIR holds browser_bench.py --out files
# made with --label after- (after-ws_turn_ms.txt, ...: one sorted latency in
# ms a line); the page's figures from before it sent on every change are kept
# beside this file, in before/.
lines(f) = real(system('wc -l < '.f))
before = system('dirname '.ARG0).'/before'
file(run, what) = strstrt(run, 'before') ? before.'/'.run[8:].'_'.what.'_ms.txt' : dir.'/'.run.'_'.what.'_ms.txt'
label(run) = (strstrt(run, 'before') ? 'before, ' : 'now, ').(strstrt(run, 'ws') ? 'WebSocket' : 'POST')
runs = 'before-ws before-post after-ws after-post'

set terminal pngcairo size 900,420 font ",10"
set output output
set multiplot layout 1,2 title "Page event to datagram on loopback: a 60 Hz timer before, every change sent now"
set logscale x
set xrange [0.2:100]
set yrange [0:1]
set grid xtics mxtics ytics
set xlabel "milliseconds (log scale)"
set ylabel "fraction at or below"
set key below horizontal height 1.5
# Before: dashed.
set linetype 1 lc rgb '#1f77b4' lw 2 dt 2
set linetype 2 lc rgb '#d62728' lw 2 dt 2
set linetype 3 lc rgb '#1f77b4' lw 2 dt 1
set linetype 4 lc rgb '#d62728' lw 2 dt 1
set title "a turn of the phone"
plot for [i=1:4] file(word(runs, i), 'turn') using 1:(($0 + 1) / lines(file(word(runs, i), 'turn'))) \
  with lines lt i title label(word(runs, i))
set title "a touch on a button"
plot for [i=1:4] file(word(runs, i), 'touch') using 1:(($0 + 1) / lines(file(word(runs, i), 'touch'))) \
  with lines lt i title label(word(runs, i))
unset multiplot
