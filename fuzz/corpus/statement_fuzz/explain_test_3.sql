SELECT * FROM p RIGHT JOIN q ON p.id = q.pid WHERE p.x = 'a'
SELECT * FROM p JOIN q ON p.id = q.pid LEFT JOIN r ON q.y = r.qy
SELECT * FROM p JOIN q ON p.id > q.pid
