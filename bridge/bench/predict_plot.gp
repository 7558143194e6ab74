# One turn from predict_bench.py --out DIR: the phone's path, the readings
# handed to the page (in the run at the default) and the datagrams with prediction off and at the default, as degrees along
# the turn from its start. Call with
# -e "dir='DIR'; horizon=35; output='FILE.png'".
set terminal pngcairo size 900,420 font ",10"
set output output
set title sprintf("One turn of the phone: readings, and datagrams with prediction off and at %d ms", horizon)
set xlabel "milliseconds from the turn's start"
set ylabel "degrees along the turn"
set grid
set key top left
plot dir.'/predict-path.txt' using 1:2 with lines lw 1 lc rgb '#000000' dt 3 title 'the phone', \
     dir.'/predict-'.horizon.'-readings.txt' using 1:2 with steps lw 2 lc rgb '#7f7f7f' title 'readings handed to the page', \
     dir.'/predict-0.txt' using 1:2 with linespoints pt 7 ps 0.5 lw 1.5 lc rgb '#d62728' title 'datagrams, prediction off', \
     dir.'/predict-'.horizon.'.txt' using 1:2 with linespoints pt 7 ps 0.5 lw 1.5 lc rgb '#1f77b4' \
     title sprintf('datagrams, prediction %d ms', horizon)
