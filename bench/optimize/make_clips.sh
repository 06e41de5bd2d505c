#!/bin/bash
# Makes the clips of the optimiser's table with ffmpeg (and gifsicle, for a
# GIF with delays of its own) in the folder given: each kind of input people
# convert, made the same way on every run.
set -euo pipefail
folder=${1:?usage: make_clips.sh FOLDER}
mkdir -p "$folder"
cd "$folder"
ff() { ffmpeg -v error -nostdin -y "$@"; }

# A screen recording: a still window, a box moving across it, a caret blinking.
ff -f lavfi -i "color=c=0xe0e0e0:s=1280x720:r=30:d=5,drawbox=x=60:y=40:w=1160:h=640:color=0x303030:t=4,drawbox=x=60:y=40:w=1160:h=40:color=0x4060a0:t=fill,drawbox=x=700:y=500:w=2:h=22:color=black:t=fill:enable='lt(mod(t\,1)\,0.5)'" \
  -f lavfi -i "color=c=0xc04020:s=90x70:r=30:d=5" -filter_complex "[0][1]overlay=x='200+t*120':y=300" \
  -c:v libx264 -crf 12 -pix_fmt yuv420p screen.mp4
# Video with camera noise: nearly every pixel changes in every frame.
ff -f lavfi -i "testsrc2=s=640x360:r=30:d=5,noise=alls=18:allf=t" -c:v libx264 -crf 20 -pix_fmt yuv420p noisy.mp4
# A phone clip: landscape pixels shown rotated to portrait (the rotation
# copied in afterwards, as ffmpeg writes it only then), frames at uneven times.
ff -f lavfi -i "testsrc2=s=640x360:r=30:d=5" -vf "setpts='(N/30+0.012*mod(N*7\,5))/TB'" -fps_mode vfr \
  -c:v libx264 -crf 23 phone-unrotated.mp4
ff -i phone-unrotated.mp4 -c copy -metadata:s:v:0 rotate=90 phone.mp4
rm phone-unrotated.mp4
# Alpha: PNG in MOV with stripes that turn transparent and opaque again.
ff -f lavfi -i "testsrc2=s=320x180:r=30:d=3,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(gt(mod(X+T*60\,160)\,80)\,255\,0)'" \
  -c:v png alpha_png.mov
# Alpha: VP9 with a disc swinging over a transparent screen.
ff -f lavfi -i "testsrc2=s=320x180:r=30:d=3,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(hypot(X-160-60*sin(T*3)\,Y-90)\,70)\,255\,0)'" \
  -c:v libvpx-vp9 -pix_fmt yuva420p -b:v 1M alpha_vp9.webm
# A GIF with delays of its own: 8 pictures shown 0.1 to 1 s each.
delays=(10 50 20 100 10 30 70 10)
frames=()
for i in "${!delays[@]}"; do
  ff -f lavfi -i "color=c=0x$(printf '%02x%02x%02x' $((i * 30)) 80 $((200 - i * 20))):s=200x150,drawbox=x=$((i * 18)):y=40:w=50:h=50:color=white:t=fill" \
    -frames:v 1 "picture$i.gif"
  frames+=(--delay "${delays[$i]}" "picture$i.gif")
done
gifsicle --loopcount=forever "${frames[@]}" > delays.gif
rm picture*.gif
