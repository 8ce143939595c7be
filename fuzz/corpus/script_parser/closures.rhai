let count = 0;
let inc = |n| { count += n; count };
let fs = [];
for i in 0..3 { fs.push(|| i * 2); }
let sum = fs.map(|f| f.call()).reduce(|a, b| a + b, 0);
fn add(a, b) { a + b }
let p = Fn("add").curry(10);
inc.call(p.call(sum));
count
