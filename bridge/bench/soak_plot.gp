# The soak's figures against time: the bridge's memory, its descriptors and
# threads, and each hand's datagrams a second, with the faults marked. Call
# with -e "csv='soak.csv'; output='FILE.png'" (soak.py --plot does).
set datafile separator ','
set terminal pngcairo size 1000,760 font ",10"
set output output
set multiplot layout 3,1 title "Two phones on the bridge, with faults"
set grid
set xlabel "minutes"
set key outside right top
set lmargin 10
set rmargin 22
fault(k) = column(13) == k ? 0 : 1/0
marks = "plot"
set ylabel "MB"
set yrange [0:*]
set title "resident memory"
plot csv every ::1 using ($1/60):($2/1024) with lines lw 2 lc rgb '#1f77b4' title 'bridge RSS', \
  '' every ::1 using ($1/60):(fault(1)) with points pt 9 ps 1.2 lc rgb '#d62728' title 'UDP cut', \
  '' every ::1 using ($1/60):(fault(2)) with points pt 7 ps 1.0 lc rgb '#ff7f0e' title 'connection reset', \
  '' every ::1 using ($1/60):(fault(3)) with points pt 5 ps 1.0 lc rgb '#2ca02c' title 'page reloaded', \
  '' every ::1 using ($1/60):(fault(4)) with points pt 11 ps 1.4 lc rgb '#9467bd' title 'bridge restarted'
set ylabel "count"
set title "open descriptors and threads"
plot csv every ::1 using ($1/60):3 with steps lw 2 lc rgb '#1f77b4' title 'descriptors', \
  '' every ::1 using ($1/60):4 with steps lw 2 lc rgb '#8c564b' title 'threads'
set ylabel "per second"
set title "datagrams at the driver's port"
plot csv every ::1 using ($1/60):5 with lines lw 1 lc rgb '#1f77b4' title 'left hand', \
  '' every ::1 using ($1/60):6 with lines lw 1 lc rgb '#d62728' title 'right hand'
unset multiplot
